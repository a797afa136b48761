// What the main window draws only after its first frame: one chunk, loaded right after that frame.
export { CheatsSection } from "../sections/CheatsSection";
export { ControlsSection } from "../sections/ControlsSection";
export { FilesSection } from "../sections/FilesSection";
export { OtherSection } from "../sections/OtherSection";
export { PerformanceSection } from "../sections/PerformanceSection";
export { RetroSection } from "../sections/RetroSection";
export { SavesSection } from "../sections/SavesSection";
export { TexturesSection } from "../sections/TexturesSection";
export { SetupWizard } from "../wizard/SetupWizard";
