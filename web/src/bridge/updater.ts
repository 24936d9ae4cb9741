// The updater plugin as the UI uses it: a feed check and one download-and-install with progress.
//
// Commands (through the same transport as every other call):
//  - "plugin:updater|check" {timeout}: null when the feed offers nothing newer, otherwise the
//    update {version, notes?, date?}. A failure rejects with the updater's error text; a feed that
//    cannot be fetched or read as a release document gives a text beginning
//    "Could not fetch a valid release JSON".
//  - "plugin:updater|download_and_install" {onEvent, version}: downloads, verifies and installs the
//    update its last check found (version names it, so a stale request is refused), sending its
//    download events to the page under the event name given in onEvent, each payload being
//    {event: "Started", data: {contentLength?}}, {event: "Progress", data: {chunkLength}} or
//    {event: "Finished"}. It resolves once the update is in place.

import { invoke, listen } from "./index";

export interface AvailableUpdate {
  version: string;
  notes?: string | null;
  date?: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

let channelCount = 0;

/** A page-unique event name for one download's events. */
function downloadChannel(): string {
  channelCount += 1;
  return `updater-download-${Date.now().toString(36)}-${channelCount}`;
}

export const updater = {
  check(options: { timeout: number }): Promise<AvailableUpdate | null> {
    return invoke<AvailableUpdate | null>("plugin:updater|check", { timeout: options.timeout });
  },

  async downloadAndInstall(update: AvailableUpdate, onEvent: (event: DownloadEvent) => void): Promise<void> {
    const channel = downloadChannel();
    // Subscribed before the call, so the first event cannot arrive unheard.
    const unlisten = await listen<DownloadEvent>(channel, onEvent);
    try {
      await invoke("plugin:updater|download_and_install", { onEvent: channel, version: update.version });
    } finally {
      unlisten();
    }
  },
};
