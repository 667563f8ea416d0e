// The typed wrappers of every native command, grouped by the subsystem that
// owns the command. Views reach the native side through these.
export * from './agent';
export * from './backend';
export * from './coreTools';
export * from './files';
export * from './harness';
export * from './host';
export * from './media';
export * from './plugins';
export * from './runtime';
export * from './shell';
export * from './skills';
export * from './storage';
