import { act, render, screen } from "@testing-library/react";
import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";

const FIXTURE = "VORNELDA_ACT_GUARD_FIXTURE";
const tick = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// Run only inside the child run below: a test that times out while it is inside act(), then the
// tests after it in the same file.
describe.runIf(process.env[FIXTURE])("a file with a test that times out", () => {
  it("times out while it renders", async () => {
    render(<p>first</p>);
    // Still stepping through act() after its time is up, as a slow conversion test does, and
    // ending while the next test is inside an act() of its own.
    for (let i = 0; i < 30; i += 1) await act(() => tick(5));
  }, 50);

  it.each(["second", "third"])("renders the %s screen afterwards", async (name) => {
    render(<p data-testid={name}>{name}</p>);
    await act(() => tick(300));
    expect(screen.getByTestId(name).textContent).toBe(name);
  });
});

type Outcome = { fullName: string; status: string };

describe.skipIf(process.env[FIXTURE])("a test that times out", () => {
  it("fails alone: the tests after it in its file render and pass", { timeout: 240_000 }, () => {
    const run = spawnSync(
      process.execPath,
      ["node_modules/vitest/vitest.mjs", "run", "src/test/actGuard.test.tsx", "--reporter=json"],
      { env: { ...process.env, [FIXTURE]: "1" }, encoding: "utf8", timeout: 240_000 },
    );
    expect(run.error, "the child Vitest run did not finish").toBeUndefined();
    const report = JSON.parse(run.stdout.slice(run.stdout.indexOf("{"))) as { testResults: { assertionResults: Outcome[] }[] };
    const outcomes = report.testResults.flatMap((file) => file.assertionResults)
      .filter((test) => test.fullName.startsWith("a file with"))
      .map((test) => [test.fullName, test.status]);
    // The first has nothing to fail but its time.
    expect(outcomes).toEqual([
      ["a file with a test that times out times out while it renders", "failed"],
      ["a file with a test that times out renders the second screen afterwards", "passed"],
      ["a file with a test that times out renders the third screen afterwards", "passed"],
    ]);
  });
});
