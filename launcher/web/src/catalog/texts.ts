// The interface's texts in English and Brazilian Portuguese, under the same keys in catalogue order. Texts are
// plain text: placeholders %1..%3, typographic characters and pad-button glyphs, never markup. The tables are
// JSON, which the build turns into one JSON.parse call each: the web view reads that several times quicker than
// the same tables written as script, and the interface's script waits for them on every start.
import enTable from "./en.json";
import ptBRTable from "./pt-BR.json";

export const en = enTable;

export type TextKey = keyof typeof en;

export const ptBR: Record<TextKey, string> = ptBRTable;
