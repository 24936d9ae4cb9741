// A test that times out is not stopped: its body keeps running beside the tests after it. If it
// is inside React's act() when the next test starts, the two act scopes overlap, React's count
// of open scopes never returns to zero, and from then on every render in the file is queued and
// never committed (the later tests find an empty <div />). So act() is guarded: once a test has
// ended, a late act() from it throws instead of opening a scope, and the next test starts only
// after the scope such a test left open has closed.
//
// This file must load before @testing-library/react, which keeps the act it finds at load time.
import React from "react";

type Guard = { testRunning: boolean; cleaningUp: boolean; openScopes: number };
type Act = (callback: () => unknown) => unknown;

const GUARD = Symbol.for("vornelda.actGuard");
const holder = globalThis as unknown as Record<symbol, Guard | undefined>;
// Timers of the real clock: a test may have faked the global ones.
const realSetTimeout = globalThis.setTimeout;

export const actGuard: Guard = holder[GUARD] ?? (holder[GUARD] = { testRunning: false, cleaningUp: false, openScopes: 0 });

const reactModule = React as unknown as { act: Act & { guarded?: true } };

if (!reactModule.act.guarded) {
  const unguarded = reactModule.act;
  const guarded = ((callback: () => unknown) => {
    if (!actGuard.testRunning && !actGuard.cleaningUp) {
      throw new Error("act() called after its test ended (the test timed out or failed while it still ran)");
    }
    // A scope is open until its callback has returned, or for an async callback, settled.
    actGuard.openScopes += 1;
    let open = true;
    const close = () => {
      if (open) actGuard.openScopes -= 1;
      open = false;
    };
    try {
      return unguarded(() => {
        const result = callback();
        if (result !== null && typeof result === "object" && typeof (result as PromiseLike<unknown>).then === "function") {
          (result as PromiseLike<unknown>).then(close, close);
        } else {
          close();
        }
        return result;
      });
    } catch (error) {
      close();
      throw error;
    }
  }) as Act & { guarded?: true };
  guarded.guarded = true;
  reactModule.act = guarded;
}

/** Waits until no act() scope is open, so the next test's renders are committed. */
export async function actScopesClosed(limitMs = 60_000): Promise<void> {
  // Turns of the real clock (a test may have faked Date as well); the last one lets React close
  // the scope of a callback that has just settled.
  for (let waited = 0; ; waited += 10) {
    await new Promise((resolve) => realSetTimeout(resolve, 10));
    if (actGuard.openScopes === 0) return;
    if (waited > limitMs) {
      throw new Error(`an act() scope of the test that just ended was still open after ${limitMs / 1000} s`);
    }
  }
}
