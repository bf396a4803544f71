// Node's "fs" with `globSync` added where Node does not have it.
import * as fs from 'node:fs';
import { globSync as globPackageSync } from 'glob';

export * from 'node:fs';
export default fs.default;
export const globSync = fs.globSync ?? globPackageSync;
