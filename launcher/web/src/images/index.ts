// The generated images (scripts/make-images.mjs). The emblem travels inside the script as a data address; the
// others are files, the same ones the style sheet draws.
import emblemUrl from "./generated/emblem.webp?inline";
import bannerParchmentUrl from "./generated/banner-parchment.webp";
import bgUrl from "./generated/bg.webp";
import buttonRedUrl from "./generated/button-red.webp";
import fillShadowUrl from "./generated/fill-shadow.webp";
import frameUrl from "./generated/frame.webp";
import frameShadowsUrl from "./generated/frame-shadows.webp";
import frameShadowsOverUrl from "./generated/frame-shadows-over.webp";
import logoUrl from "./generated/logo.webp";
import panelUrl from "./generated/panel.webp";
import plaqueRedUrl from "./generated/plaque-red.webp";
import rowUrl from "./generated/row.webp";
import ruleUrl from "./generated/rule-q.webp";
import selectInnerUrl from "./generated/select-inner.webp";
import selectOuterUrl from "./generated/select-outer.webp";
import sliderFillUrl from "./generated/slider-fill.webp";
import sliderThumbUrl from "./generated/slider-thumb.webp";
import switchOffUrl from "./generated/switch-off.webp";
import switchOnUrl from "./generated/switch-on.webp";

export { emblemUrl, logoUrl, panelUrl, buttonRedUrl };

// What the main window's first frame draws (the window, the play bar, the navigation and the Graphics page as
// far as it shows), and what only later frames draw (dialogs, red buttons, the sliders further down).
export const FIRST_FRAME_IMAGES = [
  bgUrl, frameUrl, frameShadowsUrl, frameShadowsOverUrl, fillShadowUrl, plaqueRedUrl, logoUrl, ruleUrl, rowUrl, switchOnUrl, switchOffUrl, bannerParchmentUrl,
  selectOuterUrl, selectInnerUrl,
];
export const LATER_IMAGES = [panelUrl, buttonRedUrl, sliderFillUrl, sliderThumbUrl];

// Images being fetched and decoded; `decoded` settles once every one of them is decoded or has failed (a broken
// image must not hold the window back).
export type DecodingImages = { images: HTMLImageElement[]; decoded: Promise<void> };

// Fetches and decodes images on the web view's decoder threads, so that the frame that first draws one finds it
// decoded instead of decoding it on the page's own thread. The caller keeps the images (the decoded pictures
// stay with them) for as long as that matters.
export function decodeImages(urls: readonly string[]): DecodingImages {
  const images = urls.map((url) => {
    const image = new Image();
    image.src = url;
    return image;
  });
  const decoded = Promise.all(images.map((image) => image.decode().catch(() => {}))).then(() => {});
  return { images, decoded };
}
