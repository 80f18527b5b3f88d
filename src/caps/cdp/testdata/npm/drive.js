// Drives a browser the way a user of this DevTools library would, over the
// websocket URL given: opens and attaches a tab, navigates it, evaluates,
// takes a screenshot, then tries a protected URL. Prints one JSON line.
//
//   node drive.js <ws url> <page url> <protected url>
'use strict';
const CDP = require('chrome-remote-interface');

async function main() {
  const [target, pageURL, protectedURL] = process.argv.slice(2);
  // local: the protocol description ships with the library, so nothing is
  // fetched over HTTP.
  const client = await CDP({target, local: true});
  const out = {};
  try {
    const {targetId} = await client.send('Target.createTarget', {url: 'about:blank'});
    const {sessionId} = await client.send('Target.attachToTarget', {targetId, flatten: true});
    await client.send('Page.enable', {}, sessionId);
    await client.send('Runtime.enable', {}, sessionId);
    const loaded = new Promise((resolve) => client.once(`Page.loadEventFired.${sessionId}`, resolve));
    await client.send('Page.navigate', {url: pageURL}, sessionId);
    await loaded;
    const {result} = await client.send('Runtime.evaluate',
        {expression: 'document.title + (1 + 2)', returnByValue: true}, sessionId);
    out.value = result.value;
    const shot = await client.send('Page.captureScreenshot', {format: 'png'}, sessionId);
    const png = Buffer.from(shot.data, 'base64');
    out.screenshot = {bytes: png.length, magic: png.subarray(1, 4).toString('latin1')};
    try {
      const nav = await client.send('Page.navigate', {url: protectedURL}, sessionId);
      out.protectedNavigation = nav.errorText || 'loaded';
    } catch (e) {
      out.protectedNavigation = e.message;
    }
    await client.send('Target.closeTarget', {targetId});
  } finally {
    await client.close();
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((e) => {
  process.stderr.write(`drive.js: ${e && e.stack || e}\n`);
  process.exit(1);
});
