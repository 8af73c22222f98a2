import { describe, expect, it } from 'vitest';
import { createFrameBatch } from './frameBatch.js';

// A stand-in for the animation-frame clock: frames run only when told.
function fakeFrames() {
  let next = 1;
  const queued = new Map();
  return {
    requestAnimationFrame(fn) {
      queued.set(next, fn);
      return next++;
    },
    cancelAnimationFrame(id) {
      queued.delete(id);
    },
    runFrame() {
      const fns = [...queued.values()];
      queued.clear();
      for (const fn of fns) fn();
    },
    get queued() {
      return queued.size;
    },
  };
}

describe('createFrameBatch', () => {
  it('hands over the latest value per key once per frame, keys in order of first appearance', () => {
    const frames = fakeFrames();
    const commits = [];
    const batch = createFrameBatch((values) => commits.push(values), frames);
    for (let i = 1; i <= 5000; i++) {
      batch.put('a', { key: 'a', bytes: i });
      if (i === 10) batch.put('b', { key: 'b', bytes: 1 });
    }
    expect(commits).toEqual([]);
    expect(frames.queued).toBe(1);
    frames.runFrame();
    expect(commits).toEqual([[{ key: 'a', bytes: 5000 }, { key: 'b', bytes: 1 }]]);
    frames.runFrame();
    expect(commits.length).toBe(1);
    batch.put('b', { key: 'b', bytes: 2 });
    frames.runFrame();
    expect(commits[1]).toEqual([{ key: 'b', bytes: 2 }]);
  });

  it('flush hands over at once and cancels the frame; drop forgets what waits', () => {
    const frames = fakeFrames();
    const commits = [];
    const batch = createFrameBatch((values) => commits.push(values), frames);
    batch.put('a', 1);
    batch.flush();
    expect(commits).toEqual([[1]]);
    expect(frames.queued).toBe(0);
    batch.flush();
    expect(commits.length).toBe(1);
    batch.put('a', 2);
    batch.drop();
    frames.runFrame();
    expect(commits.length).toBe(1);
    batch.put('a', 3);
    frames.runFrame();
    expect(commits).toEqual([[1], [3]]);
  });
});
