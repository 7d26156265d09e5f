// Events of the fakes: every fake reports what it saw through emit(); the harness
// decides where the events go (stdout lines for a test process, listeners in Node).

const listeners = new Set();

// Sends one event object ({ev: "relay.registered", ...}) to every listener.
export function emit(event) {
  for (const fn of listeners) {
    try {
      fn(event);
    } catch {
      // A listener's failure never stops a fake.
    }
  }
}

// Adds a listener; returns a function that removes it.
export function onEvent(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Resolves with the first event for which pred is true, or rejects after ms.
export function waitEvent(pred, ms = 10000) {
  return new Promise((resolve, reject) => {
    const off = onEvent((ev) => {
      if (pred(ev)) {
        clearTimeout(timer);
        off();
        resolve(ev);
      }
    });
    const timer = setTimeout(() => {
      off();
      reject(new Error('timed out waiting for an event'));
    }, ms);
  });
}
