/**
 * Where an application update is downloaded from and how big it is, read from the updater's
 * descriptor. Feeds differ in where they put these, so several keys are tried.
 *
 *   const plan = getUpdaterDownloadPlan(update);
 *   if (plan.downloadBytes === null) plan.downloadBytes = await getUrlContentLengthHead(url);
 */
import type { UpdateDescriptor, UpdateDownloadPlan } from '../records/front-records';
import type { JsonValue } from '../records/records.generated';

const SIZE_KEYS = ['size', 'downloadSize', 'download_size', 'contentLength', 'content_length'] as const;

/** A byte count from a number or from text such as "12,345" or "1_000"; null when unusable. */
export function tryGetNumber(value: unknown): number | null {
  let number: number;
  if (typeof value === 'number') {
    number = value;
  } else if (typeof value === 'string') {
    const cleaned = value.trim().replace(/[\s,_]/g, '');
    if (cleaned === '') {
      return null;
    }
    number = Number(cleaned);
  } else {
    return null;
  }
  return Number.isFinite(number) && number >= 0 ? number : null;
}

export function tryGetString(value: unknown): string | null {
  if (typeof value !== 'string') {
    return null;
  }
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

type JsonObject = { [key: string]: JsonValue | undefined };

function asObject(value: unknown): JsonObject | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as JsonObject) : null;
}

function firstSize(source: JsonObject): number | null {
  for (const key of SIZE_KEYS) {
    const size = tryGetNumber(source[key]);
    if (size !== null) {
      return size;
    }
  }
  return null;
}

export function getUpdaterDownloadPlan(update: UpdateDescriptor): UpdateDownloadPlan {
  const raw = asObject(update.rawJson) ?? {};
  const plan: UpdateDownloadPlan = {
    version: update.version,
    currentVersion: update.currentVersion,
    publishedAt: update.date ?? null,
    notes: update.body ?? null,
    downloadUrl: tryGetString(raw['url']),
    downloadBytes: firstSize(raw),
  };
  const platforms = asObject(raw['platforms']);
  if ((plan.downloadUrl !== null && plan.downloadBytes !== null) || platforms === null) {
    return plan;
  }
  for (const value of Object.values(platforms)) {
    const entry = asObject(value);
    if (entry === null) {
      continue;
    }
    plan.downloadUrl ??= tryGetString(entry['url']) ?? tryGetString(entry['downloadUrl']);
    plan.downloadBytes ??= firstSize(entry);
    if (plan.downloadUrl !== null && plan.downloadBytes !== null) {
      break;
    }
  }
  return plan;
}
