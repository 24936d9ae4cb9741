import { describe, expect, it } from "vitest";

import { decodePlainBase64 } from "./pictureStandIns";

describe("decodePlainBase64", () => {
  it.each([
    ["", []],
    ["AA==", [0]],
    ["AAE=", [0, 1]],
    ["AAEC", [0, 1, 2]],
    ["/+8A", [255, 239, 0]],
  ])("decodes plain base64 %j", (text, bytes) => {
    expect(decodePlainBase64(text)).toEqual(Uint8Array.from(bytes));
  });

  it.each(["AAE", "AA=A", "A===", "AA\r\nAA", " AAA", "AA-_", "AA%3D"])("leaves %j to the library", (text) => {
    expect(decodePlainBase64(text)).toBeNull();
  });
});
