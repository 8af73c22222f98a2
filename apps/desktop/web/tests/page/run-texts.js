// Runs the page tests of long and hostile texts against the production bundle
// in one shared browser (a process of its own beside run.js and
// run-screens.js, so that CTest can run them at the same time).
import { after } from 'node:test';
import { closeEnvironment } from './harness.js';
import './texts.test.js';

after(closeEnvironment);
