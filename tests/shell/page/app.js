// Finds the bound object the way the Marlix page does, then reports through Echo so the test
// that runs the shell sees what the page saw.
(function () {
  'use strict';
  const state = document.getElementById('state');

  async function findApp() {
    for (let i = 0; i < 160; i++) {
      const app = window.go && window.go.main && window.go.main.DesktopApp;
      if (app) return app;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error('Marlix backend did not become available.');
  }

  findApp()
    .then(async (app) => {
      state.textContent = 'bound';
      await app.Echo('page loaded');
      try {
        await app.SetClipboardText('marlix clip');
        await app.Echo('clipboard: ' + (await app.GetClipboardText()));
      } catch (err) {
        await app.Echo('clipboard failed: ' + err);
      }
      state.textContent = 'done';
    })
    .catch((err) => {
      state.textContent = 'failed: ' + err;
    });
})();
