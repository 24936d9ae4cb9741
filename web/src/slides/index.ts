// The slide builder: the layout of one page's text and the writer of the whole presentation.
export * from "./types";
export * from "./layout";
export * from "./presentation";
