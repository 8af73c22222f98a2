// Settings of the build that the page reads.

/* global __DEFAULT_SERVER_URL__ */
export const DEFAULT_SERVER_URL =
  typeof __DEFAULT_SERVER_URL__ === 'string' ? __DEFAULT_SERVER_URL__ : 'https://cloud.tessaro.app';
