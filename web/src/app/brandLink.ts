import { shell } from "../bridge";

/** Opens the address in the system browser; when the shell cannot, the web view opens it itself. */
export async function openExternalAddress(address: string): Promise<void> {
  try {
    await shell.open(address);
  } catch {
    window.open(address, "_blank", "noopener,noreferrer");
  }
}
