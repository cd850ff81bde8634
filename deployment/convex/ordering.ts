// The order of sibling blocks: each block has a rank, a string over the digits 0-9a-z compared as plain
// text, and siblings are listed by rank. A block put between two others gets a rank between theirs,
// so inserting or moving one block rewrites that block alone. No rank ends in "0", which guarantees
// that between any two ranks there is another.

const DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz";
const BASE = DIGITS.length;

function digitAt(rank: string, index: number): number {
  const digit = index < rank.length ? DIGITS.indexOf(rank.charAt(index)) : 0;
  if (digit < 0) {
    throw new Error(`rank ${JSON.stringify(rank)} holds a character outside 0-9a-z`);
  }
  return digit;
}

/**
 * A rank strictly between `before` and `after`. `before` is "" for the start of the list, `after` null
 * for its end; when both are given, `before` < `after`. Neither may end in "0".
 */
export function rankBetween(before: string, after: string | null): string {
  if (after !== null && !(before < after)) {
    throw new Error(`no rank between ${JSON.stringify(before)} and ${JSON.stringify(after)}`);
  }
  let prefix = "";
  let index = 0;
  for (;;) {
    const low = digitAt(before, index);
    const high = after === null ? BASE : index < after.length ? digitAt(after, index) : BASE;
    if (high - low > 1) {
      return prefix + DIGITS.charAt(Math.floor((low + high) / 2));
    }
    // The two agree here, or differ by one: keep the lower digit and look further. When they differ by
    // one, everything after `before`'s digit is below the upper bound, so the upper bound stops counting.
    prefix += DIGITS.charAt(low);
    if (high - low === 1) {
      after = null;
    }
    index += 1;
  }
}
