// The erased pages go into the package without passing through the presentation library's own
// packing. Handed a whole picture as a data URL, the library decodes its base64 in script and then
// packs it in 16 KB steps, each of which waits for the page's next turn: on a page that animates
// (the conversion's spinner) every turn may wait for a frame, and the writer takes about twice as
// long as on a still page. So the library is handed a short stand-in with the same data URL header
// (the header alone names the picture's type), the picture is decoded natively here, and its bytes
// take the stand-in's place when the package is packed anew. The package comes out the same.

/** Plain base64 (with a length of whole groups of four): the alphabet, padding only at the end. */
const PLAIN_BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
/** The library treats an SVG picture apart (it draws a PNG copy of it), so SVG keeps its data. */
const SVG_HEADER = /svg/i;
const SVG_ANYWHERE = /image\/svg\+xml/i;
/** The bytes a stand-in decodes to: this, then its number. No page image is this short. */
const STAND_IN_MARK = "\u0000vornelda-picture-stand-in:";
const STAND_IN_MAX_BYTES = 64;

type Base64Decoder = { fromBase64?: (text: string) => Uint8Array };

/** The bytes of plain base64, or null for anything else (those are left to the library). */
export function decodePlainBase64(text: string): Uint8Array | null {
  if (text.length % 4 !== 0 || !PLAIN_BASE64.test(text)) return null;
  const native = Uint8Array as unknown as Base64Decoder;
  if (typeof native.fromBase64 === "function") return native.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

function latin1(bytes: Uint8Array): string {
  return String.fromCharCode(...bytes);
}

export class PictureStandIns {
  private readonly pictures = new Map<string, Uint8Array>();

  /**
   * What to hand the library for a picture's data URL: a stand-in under the same header when the
   * payload is plain base64 (the picture's bytes are kept here), else the data URL itself.
   */
  standIn(dataUrl: string): string {
    const comma = dataUrl.lastIndexOf(",");
    const header = dataUrl.slice(0, comma + 1);
    if (comma < 0 || SVG_HEADER.test(header) || SVG_ANYWHERE.test(dataUrl)) return dataUrl;
    const bytes = decodePlainBase64(dataUrl.slice(comma + 1));
    if (!bytes) return dataUrl;
    const mark = `${STAND_IN_MARK}${this.pictures.size}`;
    this.pictures.set(mark, bytes);
    return header + btoa(mark);
  }

  /** An entry's bytes as they go into the package: the picture in place of its stand-in. */
  resolve(entryName: string, bytes: Uint8Array): Uint8Array {
    if (!entryName.startsWith("ppt/media/") || bytes.length > STAND_IN_MAX_BYTES) return bytes;
    return this.pictures.get(latin1(bytes)) ?? bytes;
  }
}
