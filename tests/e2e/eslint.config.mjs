// The lint of the page scripts under assets/, run by run.sh from the
// repository's root. The browser runs each one as a classic script (inlined
// in a page, several joined in one element, or loaded by the theme
// switcher), so they keep to one dialect: a global "use strict" at the top of
// every file, const and let, === only. A name one script of a page reads from
// another it names in a /* global */ comment; the shared helpers below are
// known everywhere but in the file that defines them.
import js from "@eslint/js";
import globals from "globals";

const helpers = {
  "assets/js/page_common.js": "VeskPage",
  "assets/js/jira_common.js": "JiraPage",
  "assets/js/windowed_list.js": "WindowedList",
  "assets/js/lazy_cards.js": "LazyCards",
  "assets/js/catalog_reader.js": "VeskCatalogs",
  "assets/js/requirement_common.js": "VeskRequirements",
};

export default [
  { files: ["assets/**/*.js"], ...js.configs.recommended },
  {
    files: ["assets/**/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "script",
      globals: {
        ...globals.browser,
        ...Object.fromEntries(Object.values(helpers).map((name) => [name, "readonly"])),
      },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      strict: ["error", "global"],
      "no-var": "error",
      "prefer-const": "error",
      // == and != only against null, where undefined is meant as well.
      eqeqeq: ["error", "always", { null: "ignore" }],
      // The scripts strip or refuse control characters on purpose.
      "no-control-regex": "off",
      // A script's top-level names are its page's shared scope: another script
      // of the page, or a test driving the page, may be what reads them.
      "no-unused-vars": ["error", { vars: "local", caughtErrors: "none" }],
    },
  },
  ...Object.entries(helpers).map(([file, name]) => ({ files: [file], languageOptions: { globals: { [name]: "off" } } })),
];
