// Mends the three ways in which the presentation library's package breaks the rules that Office
// checks before it opens a file (it offers to "repair" the presentation otherwise):
// - it writes the paragraph properties of every run into the paragraph, where only one, first, may
//   stand;
// - it declares a slide master per slide in [Content_Types].xml but writes only the first;
// - it leaves the effect list out of a slide background, which must name one after its fill.
// Each repair works on the text of one part, so it needs no archive to run. The library always
// writes the DrawingML and PresentationML elements with the prefixes "a:" and "p:"; the repairs
// match those names as written.

/** One element of a part: where its start tag, its content and its end lie in the text. */
interface ElementSpan {
  name: string;
  /** Offset of "<" of the start tag. */
  start: number;
  /** Offset just past the start tag (equals `end` for an empty-element tag). */
  contentStart: number;
  /** Offset of "<" of the end tag (equals `end` for an empty-element tag). */
  contentEnd: number;
  /** Offset just past the end tag. */
  end: number;
  /** Index of the enclosing element in the list, or -1 at the top. */
  parent: number;
}

// A tag, allowing ">" inside quoted attribute values.
const TAG = /<(?:[^>"']|"[^"]*"|'[^']*')*>/g;
const TAG_NAME = /^<\/?([^\s/>]+)/;

/**
 * Every element of the text, in document order, or null when the tags do not balance (such a
 * part is left as it is: guessing at a broken part could only make it worse).
 */
function indexElements(xml: string): ElementSpan[] | null {
  const elements: ElementSpan[] = [];
  const open: number[] = [];
  for (const match of xml.matchAll(TAG)) {
    const tag = match[0];
    const at = match.index;
    if (tag.startsWith("<?") || tag.startsWith("<!")) continue;
    const name = TAG_NAME.exec(tag)?.[1];
    if (!name) return null;
    const after = at + tag.length;
    if (tag.startsWith("</")) {
      const index = open.pop();
      if (index === undefined || elements[index].name !== name) return null;
      elements[index].contentEnd = at;
      elements[index].end = after;
      continue;
    }
    const parent = open.length > 0 ? open[open.length - 1] : -1;
    const element: ElementSpan = { name, start: at, contentStart: after, contentEnd: after, end: after, parent };
    elements.push(element);
    if (!tag.endsWith("/>")) open.push(elements.length - 1);
  }
  return open.length === 0 ? elements : null;
}

function childrenOf(elements: readonly ElementSpan[], parent: number): number[] {
  const children: number[] = [];
  elements.forEach((element, index) => {
    if (element.parent === parent) children.push(index);
  });
  return children;
}

interface Edit {
  from: number;
  to: number;
  text: string;
}

/** Applies edits that do not overlap; an insertion (from = to) goes before a removal at the same place. */
function applyEdits(xml: string, edits: Edit[]): string {
  if (edits.length === 0) return xml;
  const ordered = [...edits].sort((a, b) => a.from - b.from || a.to - a.from - (b.to - b.from));
  let out = "";
  let cursor = 0;
  for (const edit of ordered) {
    out += xml.slice(cursor, edit.from) + edit.text;
    cursor = edit.to;
  }
  return out + xml.slice(cursor);
}

/**
 * Leaves each paragraph (a:p) with one set of paragraph properties (a:pPr), as its first child.
 *
 * The library writes one a:pPr before every run, each computed from that run's options. It starts
 * a new paragraph whenever the alignment changes or a run carries a bullet, and it copies the text
 * box's paragraph options (alignment, line spacing, indent, spacing) to every run, so the sets in
 * one paragraph agree on all of those. The one way they differ is the box's bullet, which the
 * library gives the first run only: the first set is therefore the paragraph's own, and the later
 * ones are dropped.
 */
export function keepFirstParagraphProperties(xml: string): string {
  if (!xml.includes("<a:pPr")) return xml;
  const elements = indexElements(xml);
  if (!elements) return xml;
  const edits: Edit[] = [];
  elements.forEach((paragraph, index) => {
    if (paragraph.name !== "a:p") return;
    const children = childrenOf(elements, index);
    const properties = children.filter((child) => elements[child].name === "a:pPr");
    if (properties.length === 0) return;
    const [kept, ...repeated] = properties;
    for (const child of repeated) edits.push({ from: elements[child].start, to: elements[child].end, text: "" });
    if (children[0] !== kept) {
      const { start, end } = elements[kept];
      edits.push({ from: paragraph.contentStart, to: paragraph.contentStart, text: xml.slice(start, end) });
      edits.push({ from: start, to: end, text: "" });
    }
  });
  return applyEdits(xml, edits);
}

const EFFECT_CHOICES = new Set(["a:effectLst", "a:effectDag"]);

/**
 * Gives every slide background (p:bgPr) the empty effect list it must carry after its fill. The
 * empty list draws nothing, so the slide looks the same.
 */
export function addBackgroundEffectList(xml: string): string {
  if (!xml.includes("<p:bgPr")) return xml;
  const elements = indexElements(xml);
  if (!elements) return xml;
  const edits: Edit[] = [];
  elements.forEach((background, index) => {
    if (background.name !== "p:bgPr" || background.contentStart === background.end) return;
    const children = childrenOf(elements, index);
    if (children.some((child) => EFFECT_CHOICES.has(elements[child].name))) return;
    // The effect follows the fill and comes before any extension list.
    const extensions = children.find((child) => elements[child].name === "p:extLst");
    const at = extensions === undefined ? background.contentEnd : elements[extensions].start;
    edits.push({ from: at, to: at, text: "<a:effectLst/>" });
  });
  return applyEdits(xml, edits);
}

const ATTRIBUTE_ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };

function attribute(startTag: string, name: string): string | null {
  const match = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`).exec(startTag);
  if (!match) return null;
  return (match[1] ?? match[2]).replace(/&(amp|lt|gt|quot|apos);/g, (_, entity: string) => ATTRIBUTE_ENTITIES[entity]);
}

/** The archive entry name of a part name ("/ppt/slides/slide1.xml" → "ppt/slides/slide1.xml"). */
function entryName(partName: string): string {
  const bare = partName.replace(/^\//, "");
  try {
    return decodeURIComponent(bare);
  } catch {
    return bare;
  }
}

/**
 * Removes from [Content_Types].xml every Override whose part is not in the package. Part names
 * compare without regard to case, as the package format has them.
 */
export function dropMissingOverrides(contentTypesXml: string, entryNames: Iterable<string>): string {
  const elements = indexElements(contentTypesXml);
  if (!elements) return contentTypesXml;
  const present = new Set([...entryNames].map((name) => name.toLowerCase()));
  const edits: Edit[] = [];
  for (const element of elements) {
    if (element.name !== "Override") continue;
    const partName = attribute(contentTypesXml.slice(element.start, element.contentStart), "PartName");
    if (partName === null || present.has(entryName(partName).toLowerCase())) continue;
    edits.push({ from: element.start, to: element.end, text: "" });
  }
  return applyEdits(contentTypesXml, edits);
}

export const CONTENT_TYPES_PART = "[Content_Types].xml";

/** All repairs that apply to one part's text. */
export function repairPartText(name: string, xml: string, entryNames: Iterable<string>): string {
  if (name === CONTENT_TYPES_PART) return dropMissingOverrides(xml, entryNames);
  return addBackgroundEffectList(keepFirstParagraphProperties(xml));
}

const decoder = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
const encoder = new TextEncoder();

/**
 * The bytes of one package entry, repaired when it is an XML part; any other entry (pictures,
 * relationship parts) and any part that needs nothing come back as they are.
 */
export function repairPackageEntry(name: string, bytes: Uint8Array, entryNames: Iterable<string>): Uint8Array {
  if (!name.toLowerCase().endsWith(".xml")) return bytes;
  let xml: string;
  try {
    xml = decoder.decode(bytes);
  } catch {
    return bytes;
  }
  const repaired = repairPartText(name, xml, entryNames);
  return repaired === xml ? bytes : encoder.encode(repaired);
}
