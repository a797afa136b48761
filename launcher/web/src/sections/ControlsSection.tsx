// The Controls section. The gamepad block (device, layout, face buttons and the mapping dialog) is not built
// yet; the page holds the keyboard and mouse bindings.
import { KeyBindings } from "./KeyBindings";

export function ControlsSection() {
  return (
    <div className="flex flex-col gap-[8px]">
      <KeyBindings />
    </div>
  );
}
