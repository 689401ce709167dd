// The page's one road to the program: the DesktopApp object the shell binds at
// go.main.DesktopApp. Every operation is asynchronous and answers a promise. An operation the
// bound object does not offer is never called; the action that needed it does nothing.

export const BACKEND_LOOKUP_ATTEMPTS = 160;
export const BACKEND_LOOKUP_DELAY_MS = 50;

let app = null;

// Whether the page has a bound object to call (none before start-up found one, and none for
// the rest of the page's life once start-up failed).
export function desktopBound() {
  return app !== null;
}

export function offered(name) {
  return !!app && typeof app[name] === 'function';
}

let answered = () => {};

// Calls an operation of the bound object with the arguments as given. The watcher (see
// watchAnswers) hears of its answer or failure before the caller does.
export function call(name, ...args) {
  const settled = () => answered(name);
  return Promise.resolve(app[name](...args)).then((value) => {
    settled();
    return value;
  }, (err) => {
    settled();
    throw err;
  });
}

// Sets the one function told the name of each operation that has answered or failed.
export function watchAnswers(listener) {
  answered = listener;
}

function findBoundApp() {
  const namespace = window.go;
  const found = namespace && namespace.main && namespace.main.DesktopApp;
  return found && typeof found === 'object' ? found : null;
}

// Waits for the shell to bind the object (it is bound once its bridge has fetched the list of
// operations) and takes it.
export async function connectDesktop() {
  for (let attempt = 0; attempt < BACKEND_LOOKUP_ATTEMPTS; attempt++) {
    const found = findBoundApp();
    if (found) {
      app = found;
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, BACKEND_LOOKUP_DELAY_MS));
  }
  throw new Error('Marlix backend did not become available.');
}

// Takes `bound` as the object to call, or none with null: start-up forgets it when its first
// call fails, and the page's benchmark silences the page's own polls so.
export function useDesktop(bound) {
  app = bound || null;
}
