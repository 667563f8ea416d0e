// Typed by hand: letting the compiler infer the type of the whole collection
// costs seconds on every check for no benefit.
declare module '@iconify-json/lucide/icons.json' {
  const collection: import('./icons').IconCollection;
  export default collection;
}
