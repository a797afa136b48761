// The launcher's machine check as the wizard tests need it: the defaults with a few environment members changed.
import type { WizardInfo } from "../src/backend/types";
import { DEFAULT_WIZARD_INFO } from "../src/wizard/logic";

export const infoWith = (environment: Partial<WizardInfo["environment"]> = {}, more: Partial<WizardInfo> = {}): WizardInfo => ({
  ...DEFAULT_WIZARD_INFO, ...more, environment: { ...DEFAULT_WIZARD_INFO.environment, ...environment },
});
