// Runs the page tests against the production bundle in one shared browser.
import { after } from 'node:test';
import { closeEnvironment } from './harness.js';
import './root.test.js';
import './login.test.js';
import './layout.test.js';
import './cloud.test.js';
import './history.test.js';

after(closeEnvironment);
