// Module resolution hooks: "fs" imported by the conformance CLI resolves to
// fs_with_glob.mjs; every other import resolves as usual.
const shim = new URL('./fs_with_glob.mjs', import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  const fromCli = context.parentURL?.includes('/@modelcontextprotocol/conformance/');
  if (fromCli && (specifier === 'fs' || specifier === 'node:fs')) {
    return { url: shim, shortCircuit: true };
  }
  return nextResolve(specifier, context);
}
