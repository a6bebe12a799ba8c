// Writes a PNG of a page as headless Chromium renders it, once every SELECTOR shows its TEXT.
// Usage: node screenshot.mjs URL FILE [SELECTOR TEXT]...
import path from 'node:path';

import { launchChromium } from './headless_chromium.mjs';

const [url, file, ...waits] = process.argv.slice(2);
if (!url || !file || waits.length % 2 !== 0) {
    console.error('usage: node screenshot.mjs URL FILE [SELECTOR TEXT]...');
    process.exit(2);
}
const browser = await launchChromium(path.dirname(path.resolve(file)));
try {
    const page = await browser.newPage();
    await page.goto(url);
    for (let i = 0; i < waits.length; i += 2) await page.waitForText(waits[i], waits[i + 1]);
    await page.screenshot(file);
} finally {
    await browser.close();
}
