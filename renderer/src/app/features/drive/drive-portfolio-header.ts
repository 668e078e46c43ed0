/**
 * The portfolio header data the main window shows: the active portfolio's name, whether it is
 * linked to Google Drive, and the recent portfolios labelled by their Drive display names.
 *
 *   const header = await loadPortfolioHeaderData(backend);
 */
import type { BackendService } from '../../core/backend/backend';
import { portfolioNameFromPath } from './drive-picker-logic';

export interface RecentPortfolioEntry {
  path: string;
  label: string;
}

export interface PortfolioHeaderData {
  path: string | null;
  name: string;
  driveLinked: boolean;
  recent: RecentPortfolioEntry[];
}

export async function loadPortfolioHeaderData(
  backend: Pick<BackendService, 'getPortfolioPath' | 'getRecentPortfolios' | 'listDrivePortfolioLinks'>,
): Promise<PortfolioHeaderData> {
  const [path, recent, links] = await Promise.all([
    backend.getPortfolioPath(),
    backend.getRecentPortfolios(),
    backend.listDrivePortfolioLinks().catch((error: unknown) => {
      console.warn('[portfolio] failed to load Drive portfolio links:', error);
      return [];
    }),
  ]);
  const displayNames = new Map<string, string>();
  for (const link of links) displayNames.set(link.localWorkingCopyPath, link.displayName);
  return {
    path,
    name: path ? portfolioNameFromPath(path) : '',
    driveLinked: path !== null && displayNames.has(path),
    recent: recent.map((p) => ({ path: p, label: displayNames.get(p) ?? portfolioNameFromPath(p) })),
  };
}
