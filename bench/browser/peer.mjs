// The puppeteer-core side of the browser benchmarks, on the same chromium
// and pages: node peer.mjs <chromium> <profile folder> <base address> <switches as JSON>
// prints the milliseconds of: launch to the first page loaded, 1,000
// evaluations of 1 + 1, 100 clicks by selector, 100 clicks by text through a
// ::-p-text() selector, and five full-page screenshots of a long page.
import puppeteer from 'puppeteer-core';

const [chromium, profile, base, switches] = process.argv.slice(2);
const out = {};
const timed = async (key, fn) => {
  const t = performance.now();
  await fn();
  out[key] = performance.now() - t;
};
let browser, page;
await timed('launchMs', async () => {
  // The window size of ours, the page as large as the window.
  browser = await puppeteer.launch({ executablePath: chromium, userDataDir: profile, headless: true, pipe: true,
                                     defaultViewport: null, args: [...JSON.parse(switches), '--window-size=1280,900'] });
  page = await browser.newPage();
  await page.goto(base + '/page.html', { waitUntil: 'load' });
});
await timed('evalMs', async () => { for (let i = 0; i < 1000; i++) await page.evaluate('1 + 1'); });
await page.goto(base + '/click.html', { waitUntil: 'load' });
await timed('clickMs', async () => { for (let i = 0; i < 100; i++) await page.click('#b'); });
await timed('textClickMs', async () => { for (let i = 0; i < 100; i++) await page.click('::-p-text(Press me)'); });
if ((await page.evaluate('window.clicks')) !== 200) throw new Error('clicks went missing');
await page.goto(base + '/long.html', { waitUntil: 'load' });
out.shotMs = [];
for (let i = 0; i < 5; i++) {
  const t = performance.now();
  await page.screenshot({ fullPage: true });
  out.shotMs.push(performance.now() - t);
}
await browser.close();
console.log(JSON.stringify(out));
