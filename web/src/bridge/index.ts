// The one way the UI talks to the native side. Nothing else in the UI touches the transport.
//
// Transport: every call is a POST to the app's own origin at /__ipc/{encodeURIComponent(name)}.
//  - JSON call: body is the JSON arguments object (Content-Type: application/json).
//  - Bytes call (fs write): body is the raw bytes (Content-Type: application/octet-stream) and
//    the JSON arguments travel URI-encoded in the X-Vornelda-Args header.
//  - Base64 argument (a page image): like a bytes call, and the X-Vornelda-Base64-Arg header
//    names the argument the body stands for; the command receives that argument as the bytes'
//    base64 text. The page never turns megabytes into text: encoding a long string for the
//    request costs the web process several times what the whole request costs otherwise.
//  - Answer: 200 with X-Vornelda-Result "json" (body is the JSON result) or "bytes" (raw body),
//    or "script" for a large JSON result: the native side has already handed the JSON text to
//    window.__vornelda_store_answer(id, text) and the body is that id. Any other status rejects
//    with the body's text (the command error, verbatim).
// Events: the native side calls window.__vornelda_dispatch(event, payload).

export type EventHandler<T> = (payload: T) => void;
export type Unlisten = () => void;

const IPC_PREFIX = "/__ipc/";

// A command name travels as one path segment. Dots, slashes and the like can be folded away by
// URL normalisation (a name ".." would reach the app's page instead of a command), so only plain
// names are sent: letters, digits, "_" and "-", after an optional "plugin:{plugin}|".
const PLAIN_COMMAND_NAME = /^(?:plugin:[A-Za-z0-9_-]+\|)?[A-Za-z0-9_-]+$/;

function ipcUrl(name: string): string {
  if (!PLAIN_COMMAND_NAME.test(name)) {
    // The same text the native side gives for a name it does not know.
    throw `Command ${name} not found`;
  }
  // In development the page comes from the Vite server; commands still go to the app origin.
  const base = window.location.protocol === "vornelda:" ? "" : "vornelda://localhost";
  return `${base}${IPC_PREFIX}${encodeURIComponent(name)}`;
}

// Large answers handed over by script, by id, until their request's answer claims them.
const storedAnswers = new Map<string, string>();

function installAnswerStore(target: Window): void {
  target.__vornelda_store_answer = (id, text) => {
    storedAnswers.set(String(id), String(text));
    return true;
  };
}

installAnswerStore(window);

async function readAnswer(response: Response): Promise<unknown> {
  if (response.status !== 200) {
    throw await response.text();
  }
  const result = response.headers.get("X-Vornelda-Result");
  if (result === "bytes") {
    return new Uint8Array(await response.arrayBuffer());
  }
  if (result === "script") {
    const id = await response.text();
    const text = storedAnswers.get(id);
    storedAnswers.delete(id);
    if (text === undefined) throw `the answer ${id} did not arrive`;
    return JSON.parse(text);
  }
  const text = await response.text();
  return text.length === 0 ? null : JSON.parse(text);
}

const BASE64_BYTES = Symbol("base64 of bytes");

/** An argument that the command receives as the base64 text of these bytes. */
export interface Base64Argument {
  readonly [BASE64_BYTES]: Uint8Array;
}

export function base64Argument(bytes: Uint8Array): Base64Argument {
  return { [BASE64_BYTES]: bytes };
}

function isBase64Argument(value: unknown): value is Base64Argument {
  return typeof value === "object" && value !== null && BASE64_BYTES in value;
}

/** Invokes an application command or a plugin command ("plugin:{plugin}|{command}"). */
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bytesKey = Object.keys(args).find((key) => isBase64Argument(args[key]));
  if (bytesKey !== undefined) {
    const { [bytesKey]: bytes, ...rest } = args;
    return invokeWithBytes(name, rest, (bytes as Base64Argument)[BASE64_BYTES], bytesKey);
  }
  const response = await fetch(ipcUrl(name), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return (await readAnswer(response)) as T;
}

/** A bytes call; with `base64Key`, the bytes stand for that argument as base64 text. */
async function invokeWithBytes<T = unknown>(
  name: string,
  args: Record<string, unknown>,
  bytes: Uint8Array,
  base64Key?: string,
): Promise<T> {
  const headers: Record<string, string> = {
    "Content-Type": "application/octet-stream",
    "X-Vornelda-Args": encodeURIComponent(JSON.stringify(args)),
  };
  if (base64Key !== undefined) headers["X-Vornelda-Base64-Arg"] = encodeURIComponent(base64Key);
  const response = await fetch(ipcUrl(name), { method: "POST", headers, body: bytes as BodyInit });
  return (await readAnswer(response)) as T;
}

type Listeners = Map<string, Set<EventHandler<unknown>>>;

declare global {
  interface Window {
    __vornelda_dispatch?: (event: string, payload: unknown) => void;
    __vornelda_store_answer?: (id: string, text: string) => boolean;
    __vornelda_listeners?: Listeners;
    vornelda?: {
      invoke: typeof invoke;
      listen: typeof listen;
      dialog: typeof dialog;
      fs: typeof fs;
      path: typeof path;
      shell: typeof shell;
      process: typeof process;
      /** When this module ran, in milliseconds since the epoch (start-up measurements). */
      loadedAt: number;
    };
  }
}

function listeners(): Listeners {
  if (!window.__vornelda_listeners) {
    const registry: Listeners = new Map();
    window.__vornelda_listeners = registry;
    window.__vornelda_dispatch = (event, payload) => {
      for (const handler of [...(registry.get(event) ?? [])]) {
        try {
          handler(payload);
        } catch (error) {
          console.debug("[desktop-beta] event handler failed", event, error);
        }
      }
    };
  }
  return window.__vornelda_listeners;
}

/** Subscribes to a native event; resolves with the function that unsubscribes. */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const registry = listeners();
  const set = registry.get(event) ?? new Set();
  registry.set(event, set);
  const entry = handler as EventHandler<unknown>;
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

// Installed at load so that events sent before the first subscription find the dispatcher.
listeners();

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export const dialog = {
  /** Native open dialog: a path, several paths (multiple), or null when cancelled. */
  open(options: {
    title?: string;
    multiple?: boolean;
    directory?: boolean;
    defaultPath?: string;
    filters?: DialogFilter[];
  } = {}): Promise<string | string[] | null> {
    return invoke("plugin:dialog|open", { options });
  },
  /** Native save dialog: the chosen path, or null when cancelled. */
  save(options: { title?: string; defaultPath?: string; filters?: DialogFilter[] } = {}): Promise<string | null> {
    return invoke("plugin:dialog|save", { options });
  },
};

export const fs = {
  exists(path: string): Promise<boolean> {
    return invoke("plugin:fs|exists", { path });
  },
  mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
    return invoke("plugin:fs|mkdir", { path, options });
  },
  readFile(path: string): Promise<Uint8Array> {
    return invoke("plugin:fs|read_file", { path });
  },
  writeFile(path: string, data: Uint8Array): Promise<void> {
    return invokeWithBytes("plugin:fs|write_file", { path }, data);
  },
};

export const path = {
  /** The application's cache folder (XDG cache + identifier). */
  appCacheDir(): Promise<string> {
    return invoke("plugin:path|resolve_directory", { directory: "AppCache" });
  },
  join(...parts: string[]): string {
    return parts
      .filter((part) => part.length > 0)
      .map((part, index) => (index === 0 ? part.replace(/\/+$/, "") : part.replace(/^\/+|\/+$/g, "")))
      .join("/");
  },
};

export const shell = {
  /** Opens a URL in the default browser (the shell accepts only mailto:, tel: and http(s) URLs). */
  open(url: string): Promise<void> {
    return invoke("plugin:shell|open", { path: url });
  },
};

export const process = {
  exit(code = 0): Promise<void> {
    return invoke("plugin:process|exit", { code });
  },
  relaunch(): Promise<void> {
    return invoke("plugin:process|restart", {});
  },
};

// Only when the web view is driven by WebDriver (the native side enables that with its
// --automation flag, and WebKit then reports navigator.webdriver): end-to-end tests reach the
// bridge from their scripts. A normal run never exposes it.
if (typeof navigator !== "undefined" && navigator.webdriver === true) {
  const loadedAt = performance.timeOrigin + performance.now();
  window.vornelda = { invoke, listen, dialog, fs, path, shell, process, loadedAt };
}
