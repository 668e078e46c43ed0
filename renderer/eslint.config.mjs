// Lint rules of the front end: angular-eslint's recommended sets, no `any`, OnPush everywhere,
// and the feature folders' order.
import { readdirSync } from 'node:fs';
import eslint from '@eslint/js';
import angular from 'angular-eslint';
import tseslint from 'typescript-eslint';

// Feature folders in layering order: a feature may import core/, shared/, platform/ and the
// features listed before it, never one listed after it. A new folder under features/ takes its
// place here; the list and the folders must agree.
const FEATURE_LAYERS = [
  'runtime',
  'about',
  'logs',
  'retrieval',
  'csv',
  'item-editor',
  'drive',
  'settings',
  'batch-imports',
  'shell',
  'portfolio',
  'mobile',
];

const FEATURES_DIR = new URL('./src/app/features/', import.meta.url);
const featureDirs = readdirSync(FEATURES_DIR, { withFileTypes: true }).filter((e) => e.isDirectory());
for (const { name } of featureDirs) {
  if (!FEATURE_LAYERS.includes(name)) {
    throw new Error(`features/${name}/ is not in FEATURE_LAYERS (eslint.config.mjs)`);
  }
}
for (const name of FEATURE_LAYERS) {
  if (!featureDirs.some((e) => e.name === name)) {
    throw new Error(`FEATURE_LAYERS names '${name}', but features/${name}/ does not exist`);
  }
}
const deepestFeatureFile = Math.max(
  ...readdirSync(FEATURES_DIR, { recursive: true })
    .filter((path) => path.endsWith('.ts'))
    .map((path) => path.split('/').length - 1),
);

// One block per feature and per folder depth below it: the specifier that climbs exactly out of
// the feature into a later one is refused (a path through features/ by name as well). Matching
// the depth keeps a subfolder that shares a feature's name, like portfolio/portfolio/, apart.
const featureLayering = FEATURE_LAYERS.slice(0, -1).flatMap((feature, index) => {
  const later = FEATURE_LAYERS.slice(index + 1).join('|');
  const message =
    `features/${feature}/ may import only core/, shared/, platform/ and the features listed ` +
    'before it in FEATURE_LAYERS (eslint.config.mjs).';
  return Array.from({ length: deepestFeatureFile }, (_, depth) => ({
    files: [`src/app/features/${feature}/${'*/'.repeat(depth)}*.ts`],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            { regex: `^(\\./)?(\\.\\./){${depth + 1}}(${later})(/|$)`, message },
            { regex: `(^|/)features/(${later})(/|$)`, message },
          ],
        },
      ],
    },
  }));
});

export default tseslint.config(
  { ignores: ['dist/', '.angular/', 'node_modules/', 'src/app/core/records/records.generated.ts', 'src/app/core/backend/commands.generated.ts'] },
  {
    files: ['**/*.ts'],
    extends: [eslint.configs.recommended, ...tseslint.configs.recommended, ...angular.configs.tsRecommended],
    processor: angular.processInlineTemplates,
    rules: {
      '@typescript-eslint/no-explicit-any': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      '@angular-eslint/prefer-on-push-component-change-detection': 'error',
      '@angular-eslint/component-selector': ['error', { type: 'element', prefix: 'app', style: 'kebab-case' }],
      '@angular-eslint/directive-selector': ['error', { type: 'attribute', prefix: 'app', style: 'camelCase' }],
    },
  },
  {
    // core/ is what the features build on, so it never reaches up into them: a service that
    // opens a feature's dialogs lives with the features (features/shell, features/item-editor).
    files: ['src/app/core/**/*.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        { patterns: [{ group: ['**/features/**'], message: 'core/ must not import from features/.' }] },
      ],
    },
  },
  {
    // core/logic/ is pure functions the backend client itself uses (the update plan): it reaches
    // neither the client nor the features.
    files: ['src/app/core/logic/**/*.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            { group: ['**/features/**'], message: 'core/ must not import from features/.' },
            { group: ['../backend', '../backend/**', '**/core/backend/**'], message: 'core/logic/ must not import core/backend/.' },
          ],
        },
      ],
    },
  },
  ...featureLayering,
  {
    files: ['**/*.spec.ts', 'src/testing/**/*.ts'],
    rules: {
      '@angular-eslint/prefer-on-push-component-change-detection': 'off',
      '@typescript-eslint/no-non-null-assertion': 'off',
    },
  },
  {
    files: ['**/*.html'],
    extends: [...angular.configs.templateRecommended, ...angular.configs.templateAccessibility],
    rules: { '@angular-eslint/template/no-any': 'error' },
  },
);
