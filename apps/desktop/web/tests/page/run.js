// Runs the page tests against the production bundle in one shared browser.
import { after } from 'node:test';
import { closeEnvironment } from './harness.js';
import './root.test.js';
import './login.test.js';

after(closeEnvironment);
