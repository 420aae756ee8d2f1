// Scripts for pages, in the one form every driver takes: the source text
// of a function and its JSON argument.

/** An expression that calls `fn` (a function without free variables) with `arg`, awaiting its result. */
export function expression(fn, arg) {
  return `(${fn})(${JSON.stringify(arg) ?? 'undefined'})`;
}
