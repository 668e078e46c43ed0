import type { DrivePortfolioLink } from '../../core/backend/commands.generated';
import { loadPortfolioHeaderData } from './drive-portfolio-header';

const link = (localWorkingCopyPath: string, displayName: string): DrivePortfolioLink => ({
  accountSub: 'sub',
  portfolioId: 'p',
  manifestFileId: 'm',
  snapshotFolderId: null,
  displayName,
  localWorkingCopyPath,
  baseRevision: 1,
  baselineSnapshotId: 's',
  baselineSha256: '',
  baselineSize: 0,
  manifestVersion: '1',
  localChangeState: 'clean',
  lastSuccessfulSyncAt: null,
});

describe('loadPortfolioHeaderData', () => {
  it('labels recent portfolios by their Drive display names and marks a linked active portfolio', async () => {
    const data = await loadPortfolioHeaderData({
      getPortfolioPath: async () => '/d/Depot-copy.mwdb',
      getRecentPortfolios: async () => ['/d/Depot-copy.mwdb', '/d/Other.v1.mwdb'],
      listDrivePortfolioLinks: async () => [link('/d/Depot-copy.mwdb', 'Depot.mwdb')],
    });
    expect(data).toEqual({
      path: '/d/Depot-copy.mwdb',
      name: 'Depot-copy',
      driveLinked: true,
      recent: [
        { path: '/d/Depot-copy.mwdb', label: 'Depot.mwdb' },
        { path: '/d/Other.v1.mwdb', label: 'Other.v1' },
      ],
    });
  });

  it('counts a failing links request as no links', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const data = await loadPortfolioHeaderData({
      getPortfolioPath: async () => '/d/A.mwdb',
      getRecentPortfolios: async () => ['/d/A.mwdb'],
      listDrivePortfolioLinks: async () => Promise.reject(new Error('store damaged')),
    });
    expect(data.driveLinked).toBe(false);
    expect(data.recent[0].label).toBe('A');
    expect(warn).toHaveBeenCalledWith('[portfolio] failed to load Drive portfolio links:', expect.any(Error));
    warn.mockRestore();
  });
});
