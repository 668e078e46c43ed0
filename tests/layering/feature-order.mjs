// The front end's feature-order lint rule: lints one-line files placed in feature folders (in
// memory only) and checks that exactly the imports climbing into a later feature are refused.
//   node feature-order.mjs <renderer dir>
import { createRequire } from "node:module";
import path from "node:path";

const rendererDir = path.resolve(process.argv[2]);
const { ESLint } = createRequire(path.join(rendererDir, "package.json"))(
  "eslint",
);
const eslint = new ESLint({ cwd: rendererDir });

// [file under src/app/features/, import statement, refused?]
const cases = [
  [
    "csv/probe.ts",
    "import { MenuDialogs } from '../shell/menu-dialogs';",
    true,
  ],
  [
    "csv/import/probe.ts",
    "import type { PortfolioComponent } from '../../portfolio/portfolio/portfolio';",
    true,
  ],
  [
    "shell/probe.ts",
    "export { MobileInfoComponent } from '../../features/mobile/mobile-info/mobile-info';",
    true,
  ],
  [
    "mobile/mobile-info/probe.ts",
    "import { MenuDialogs } from '../../shell/menu-dialogs';",
    false,
  ],
  [
    "portfolio/portfolio-toolbar/probe.ts",
    "import { PortfolioComponent } from '../portfolio/portfolio';",
    false,
  ],
  // One level up from a subfolder stays inside the feature, whatever the folder beside it is called.
  [
    "retrieval/page-test/probe.ts",
    "import { MenuDialogs } from '../shell/menu-dialogs';",
    false,
  ],
];

let failures = 0;
for (const [file, statement, refused] of cases) {
  const [result] = await eslint.lintText(
    `${statement}\nexport const probe = 1;\n`,
    {
      filePath: path.join(rendererDir, "src/app/features", file),
    },
  );
  const messages = result.messages.filter(
    (m) => m.ruleId === "no-restricted-imports",
  );
  if (messages.length > 0 !== refused) {
    failures++;
    console.log(
      `${file}: ${statement} was ${refused ? "let through" : "refused"}`,
    );
  }
}
console.log(
  failures
    ? `${failures} case(s) wrong`
    : "The feature order refuses exactly the imports into later features",
);
process.exit(failures ? 1 : 0);
