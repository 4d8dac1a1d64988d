// The puppeteer-core side of the browser benchmarks, on the same chromium
// and page: node peer.mjs <chromium> <profile folder> <url> <switches as JSON>
// prints {"launchMs": ..., "evalMs": ...}: launch to the first page loaded,
// and 1,000 evaluations of 1 + 1 on that page.
import puppeteer from 'puppeteer-core';

const [chromium, profile, url, switches] = process.argv.slice(2);
const t0 = performance.now();
const browser = await puppeteer.launch({
  executablePath: chromium,
  userDataDir: profile,
  headless: true,
  pipe: true,
  args: JSON.parse(switches),
});
const page = await browser.newPage();
await page.goto(url, { waitUntil: 'load' });
const launchMs = performance.now() - t0;
const t1 = performance.now();
for (let i = 0; i < 1000; i++) await page.evaluate('1 + 1');
const evalMs = performance.now() - t1;
await browser.close();
console.log(JSON.stringify({ launchMs, evalMs }));
