import { useCallback, useRef, useState } from "react";
import { toast } from "sonner";
import { process } from "../bridge";
import { updater, type AvailableUpdate, type DownloadEvent } from "../bridge/updater";
import { errorText } from "../lib/errorText";

export type UpdateState = "idle" | "checking" | "current" | "available" | "updating" | "error";

export const UPDATE_CHECK_TIMEOUT_MS = 30_000;
export const MISSING_MANIFEST_TEXT = "Could not fetch a valid release JSON";
export const READY_TO_CHECK = "Ready to check";

export interface ProgressReport {
  percent: number | null;
  label: string;
}

/** What the row's button shows in each state. */
export const UPDATE_BUTTON: Record<UpdateState, { text: string; disabled: boolean; spinner: boolean }> = {
  idle: { text: "Check Update", disabled: false, spinner: false },
  checking: { text: "Checking...", disabled: true, spinner: true },
  current: { text: "Check Update", disabled: false, spinner: false },
  available: { text: "Update", disabled: false, spinner: false },
  updating: { text: "Updating...", disabled: true, spinner: true },
  error: { text: "Check Update", disabled: false, spinner: false },
};

export function checkForUpdate(): Promise<AvailableUpdate | null> {
  return updater.check({ timeout: UPDATE_CHECK_TIMEOUT_MS });
}

/** A feed that is not published (yet) is no update, not a failure. */
export function isMissingManifestError(error: unknown): boolean {
  return errorText(error).includes(MISSING_MANIFEST_TEXT);
}

/** Counts downloaded bytes and turns each updater event into what the row shows. */
export function downloadProgress(): (event: DownloadEvent) => ProgressReport {
  let count = 0;
  let total: number | null = null;
  return (event) => {
    if (event.event === "Started") {
      count = 0;
      const length = event.data?.contentLength;
      total = typeof length === "number" ? length : null;
      return { percent: null, label: "Starting download" };
    }
    if (event.event === "Progress") {
      count += event.data.chunkLength;
      if (total !== null && total > 0) {
        // All bytes in is not installed yet: the percentage stops at 99 until the install.
        const p = Math.min(Math.round((count / total) * 100), 99);
        return { percent: p, label: `Downloading ${p}%` };
      }
      return { percent: null, label: "Downloading" };
    }
    return { percent: 100, label: "Installing" };
  };
}

/** Downloads and installs the update, then restarts the application. */
export async function installUpdate(update: AvailableUpdate, report: (progress: ProgressReport) => void): Promise<void> {
  const next = downloadProgress();
  await updater.downloadAndInstall(update, (event) => report(next(event)));
  await process.relaunch();
}

export interface UpdateFlow {
  state: UpdateState;
  text: string;
  press: () => void;
}

/** The "App Update" row of one opening of the Settings screen. */
export function useUpdateFlow(): UpdateFlow {
  const [state, setStateValue] = useState<UpdateState>("idle");
  const [text, setText] = useState(READY_TO_CHECK);
  const stateRef = useRef<UpdateState>("idle");
  const heldRef = useRef<AvailableUpdate | null>(null);

  const setState = useCallback((next: UpdateState) => {
    stateRef.current = next;
    setStateValue(next);
  }, []);

  const press = useCallback(() => {
    const current = stateRef.current;
    if (current === "checking" || current === "updating") return;

    const held = heldRef.current;
    if (current === "available" && held) {
      setState("updating");
      setText(`Installing ${held.version}`);
      installUpdate(held, (progress) => setText(progress.label)).catch((error: unknown) => {
        setState("error");
        setText("Update failed");
        toast.error(`Failed to update: ${errorText(error)}`);
      });
      return;
    }

    heldRef.current = null;
    setState("checking");
    setText("Checking for updates");
    checkForUpdate().then(
      (update) => {
        if (update === null || update === undefined) {
          setState("current");
          setText("Up to date");
          toast.success("Vornelda is up to date");
          return;
        }
        heldRef.current = update;
        setState("available");
        setText(`Version ${update.version} available`);
        toast.info(`Update ${update.version} is available`);
      },
      (error: unknown) => {
        if (isMissingManifestError(error)) {
          setState("current");
          setText("No update manifest");
          toast.info("No update manifest is published yet");
          return;
        }
        setState("error");
        setText("Check failed");
        toast.error(`Failed to check updates: ${errorText(error)}`);
      },
    );
  }, [setState]);

  return { state, text, press };
}
