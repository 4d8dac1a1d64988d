// The puppeteer-core side of the functions benchmark, on the same chromium
// and page: node peer.mjs <chromium> <profile folder> <page address> <switches as JSON> <bench/browser>
// prints the milliseconds of 1,000 page.$eval reads of #x's text.
import { createRequire } from 'node:module';

const [chromium, profile, address, switches, peerDir] = process.argv.slice(2);
const puppeteer = createRequire(peerDir + '/package.json')('puppeteer-core');
const browser = await puppeteer.launch({ executablePath: chromium, userDataDir: profile, headless: true, pipe: true,
                                         defaultViewport: null, args: [...JSON.parse(switches), '--window-size=1280,900'] });
const page = await browser.newPage();
await page.goto(address, { waitUntil: 'load' });
const t = performance.now();
let last = '';
for (let i = 0; i < 1000; i++) last = await page.$eval('#x', (el) => el.innerText);
const textMs = performance.now() - t;
if (last !== 'Hello') throw new Error('unexpected text: ' + last);
await browser.close();
console.log(JSON.stringify({ textMs }));
