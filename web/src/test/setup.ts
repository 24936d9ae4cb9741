import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { actGuard, actScopesClosed } from "./actGuard";

beforeEach(() => {
  actGuard.testRunning = true;
});

afterEach(async () => {
  actGuard.testRunning = false;
  await actScopesClosed();
  actGuard.cleaningUp = true;
  try {
    cleanup();
  } finally {
    actGuard.cleaningUp = false;
  }
  window.localStorage.clear();
  document.documentElement.classList.remove("dark");
});
