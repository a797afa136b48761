// The Controls section: the gamepad block (device, layout, face buttons and the mapping dialog), then the
// keyboard and mouse bindings.
import { Gamepads } from "./Gamepads";
import { KeyBindings } from "./KeyBindings";

export function ControlsSection() {
  return (
    <div className="flex flex-col gap-[8px]">
      <Gamepads />
      <KeyBindings />
    </div>
  );
}
