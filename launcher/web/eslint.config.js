// The web interface's lint rules: the recommended JavaScript and typescript-eslint rules and React's rules of
// hooks (the plugin's recommended set, which has the React compiler's checks too), and the type-aware rules that
// keep a promise from being dropped unseen and an untyped value from spreading (the backend reads the
// launcher's answers and events into their types once: past it nothing is any). CTest runs them as
// qor_web_lint (npm run lint) and no warning passes. A disable comment names its rule and says, after "--",
// why the rule does not hold there; one that disables nothing is an error too.
import comments from "@eslint-community/eslint-plugin-eslint-comments";
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default defineConfig(
  // The browser tests and the image script are plain Node programs; the start page is the launcher's fallback.
  { ignores: ["dist/", "node_modules/", "src/images/generated/", "e2e/", "scripts/", "start/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    plugins: { "@eslint-community/eslint-comments": comments },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "@eslint-community/eslint-comments/require-description": ["error", { ignore: [] }],
      "@eslint-community/eslint-comments/no-unlimited-disable": "error",
      "@eslint-community/eslint-comments/disable-enable-pair": "error",
      // A name starting with _ is kept on purpose (a parameter a signature needs, a member left out of a rest).
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", ignoreRestSiblings: true },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}", "tests/**/*.{ts,tsx}"],
    languageOptions: { parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname } },
    rules: {
      // A promise left to run on its own says so with void.
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-unsafe-assignment": "error",
      "@typescript-eslint/no-unsafe-member-access": "error",
      "@typescript-eslint/no-unsafe-call": "error",
      "@typescript-eslint/no-unsafe-return": "error",
      "@typescript-eslint/no-unsafe-argument": "error",
    },
  },
);
