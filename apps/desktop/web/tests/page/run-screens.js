// Runs the page tests of the signed-in screens against the production bundle
// in one shared browser (a process of its own beside run.js, so that CTest
// can run both at once).
import { after } from 'node:test';
import { closeEnvironment } from './harness.js';
import './layout.test.js';
import './cloud.test.js';
import './history.test.js';
import './wrongtypes.test.js';
import './longlists.test.js';

after(closeEnvironment);
