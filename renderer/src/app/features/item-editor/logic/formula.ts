/**
 * The small arithmetic of formula fields: numbers, named variables, + - * /, a leading sign and
 * parentheses. Typed text is parsed here and never run as code.
 *
 *   evaluateArithmetic('500/p', { p: 25 });                    // { value: 20 }
 *   evaluateTransactionFormula('t*0.0025+4,95', { t: 5000 });  // { value: 17.45 }
 */
import { normalizeNumberText } from '../../../core/logic/number-text';

export type FormulaResult = { value: number; error?: undefined } | { value?: undefined; error: string };

type Token = { kind: 'num'; value: number } | { kind: 'var'; name: string } | { kind: 'op'; op: string };

function tokenize(text: string, variables: ReadonlySet<string>): Token[] | string {
  const tokens: Token[] = [];
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    if (/\d/.test(ch) || (ch === '.' && /\d/.test(text[i + 1] ?? ''))) {
      const match = /^(?:\d+(?:\.\d*)?|\.\d+)/.exec(text.slice(i))!;
      tokens.push({ kind: 'num', value: Number(match[0]) });
      i += match[0].length;
    } else if ('+-*/()'.includes(ch)) {
      tokens.push({ kind: 'op', op: ch });
      i += 1;
    } else if (variables.has(ch)) {
      tokens.push({ kind: 'var', name: ch });
      i += 1;
    } else {
      return `unexpected "${ch}" at position ${i + 1}`;
    }
  }
  return tokens;
}

class Parser {
  private pos = 0;
  constructor(
    private readonly tokens: Token[],
    private readonly values: Readonly<Record<string, number>>,
  ) {}

  parse(): number {
    if (this.tokens.length === 0) {
      throw new Error('empty expression');
    }
    const value = this.expression();
    if (this.pos < this.tokens.length) {
      throw new Error(`unexpected ${this.describe(this.tokens[this.pos])} at token ${this.pos + 1}`);
    }
    return value;
  }

  private describe(token: Token): string {
    return token.kind === 'num' ? `number ${token.value}` : token.kind === 'var' ? `"${token.name}"` : `"${token.op}"`;
  }

  private isOp(op: string): boolean {
    const token = this.tokens[this.pos];
    return token?.kind === 'op' && token.op === op;
  }

  private expression(): number {
    let value = this.term();
    while (this.isOp('+') || this.isOp('-')) {
      const op = (this.tokens[this.pos++] as { op: string }).op;
      const right = this.term();
      value = op === '+' ? value + right : value - right;
    }
    return value;
  }

  private term(): number {
    let value = this.factor();
    while (this.isOp('*') || this.isOp('/')) {
      const op = (this.tokens[this.pos++] as { op: string }).op;
      const right = this.factor();
      value = op === '*' ? value * right : value / right;
    }
    return value;
  }

  private factor(): number {
    const token = this.tokens[this.pos];
    if (token === undefined) {
      throw new Error('unexpected end of formula');
    }
    this.pos += 1;
    if (token.kind === 'num') {
      return token.value;
    }
    if (token.kind === 'var') {
      return this.values[token.name];
    }
    if (token.op === '+' || token.op === '-') {
      const operand = this.factor();
      return token.op === '-' ? -operand : operand;
    }
    if (token.op === '(') {
      const value = this.expression();
      if (!this.isOp(')')) {
        throw new Error('missing closing parenthesis');
      }
      this.pos += 1;
      return value;
    }
    throw new Error(`unexpected "${token.op}"`);
  }
}

/** Evaluates normalised arithmetic with the given variables; errors read "Invalid formula: …". */
export function evaluateArithmetic(text: string, values: Readonly<Record<string, number>>): FormulaResult {
  const tokens = tokenize(text, new Set(Object.keys(values)));
  if (typeof tokens === 'string') {
    return { error: `Invalid formula: ${tokens}` };
  }
  try {
    return { value: new Parser(tokens, values).parse() };
  } catch (error) {
    return { error: `Invalid formula: ${(error as Error).message}` };
  }
}

/** Settles the separators of each number on its own, so "t*0.0025+4,95" keeps both decimals. */
export function normalizeFormulaText(text: string): string {
  return text.replace(/[\s']/g, '').replace(/[\d.,]+/g, (run) => normalizeNumberText(run));
}

/** A field text holding any formula character. */
export function isFormulaText(text: string | null | undefined): boolean {
  return /[uptq+\-*/()]/.test((text ?? '').trim());
}

export interface FormulaVariables {
  u?: number | null;
  p?: number | null;
  t?: number | null;
}

export function evaluateTransactionFormula(text: string | null | undefined, vars: FormulaVariables): FormulaResult {
  if (text === null || text === undefined || text.trim() === '') {
    return { error: 'Formula is empty' };
  }
  const normalized = normalizeFormulaText(text);
  const values: Record<string, number> = {};
  const given: Record<string, number | null | undefined> = { u: vars.u, p: vars.p, q: vars.p, t: vars.t };
  for (const letter of ['u', 'p', 'q', 't']) {
    if (!normalized.includes(letter)) {
      continue;
    }
    const value = given[letter];
    if (value === null || value === undefined || !Number.isFinite(value)) {
      return { error: `Variable "${letter}" is not set` };
    }
    values[letter] = value;
  }
  if (!/^[\d+\-*/().uptq]*$/.test(normalized)) {
    return { error: 'Formula contains invalid characters' };
  }
  const result = evaluateArithmetic(normalized, values);
  if (result.error !== undefined) {
    return result;
  }
  return Number.isFinite(result.value) ? result : { error: 'Formula resulted in invalid number' };
}

/** A split formula: only digits, q, + - * / . blanks and parentheses, and at least one q. */
export function isValidSplitFormula(text: string | null | undefined): boolean {
  const trimmed = (text ?? '').trim();
  return /^[\dq+\-*/.\s()]*$/.test(trimmed) && trimmed.includes('q');
}

/** The new price of a split formula, or null when it cannot be evaluated or is not finite. */
export function evaluateSplitFormula(formula: string, q: number): number | null {
  if (!isValidSplitFormula(formula)) {
    return null;
  }
  const result = evaluateArithmetic(formula.replace(/\s/g, ''), { q });
  return result.value !== undefined && Number.isFinite(result.value) ? result.value : null;
}
