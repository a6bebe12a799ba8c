// The status page as headless Chromium renders it: the version and the player count follow the
// server live, the Start button starts the session, and the page finds the next build by
// itself after a restart.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { launchChromium } from '../../demo/headless_chromium.mjs';
import { inTemporaryFolder, joinPlayer, makeBuild, startServer, status, writeFlag } from './sample_server_support.mjs';

test('the status page in a real browser', { timeout: 120000 }, (t) =>
    inTemporaryFolder(t, async (root, children) => {
        const env = { TELLUR_STATE: path.join(root, 'state'), TELLUR_UPDATE_FLAG: path.join(root, 'update-pending') };
        const build = makeBuild(root, '1.0.0');
        const server = await startServer(children, build, { env });
        const browser = await launchChromium(path.join(root, 'browser'));
        try {
            const page = await browser.newPage();
            await page.goto(`http://127.0.0.1:${server.port}/`);
            await page.waitForText('#version', '1.0.0');
            await page.waitForText('#players', '0');
            await page.waitForText('#session', 'not started');
            await page.waitForText('#update', 'none waiting');
            assert.equal((await status(server.port)).players, 0, 'the page itself is not a player');
            const uptime = await page.textOf('#uptime');
            assert.match(uptime, /^[0-9]+:[0-9]{2}$/);
            let later = uptime;
            for (let tries = 0; tries < 50 && later === uptime; tries++) {
                await new Promise((resolve) => setTimeout(resolve, 200));
                later = await page.textOf('#uptime');
            }
            assert.notEqual(later, uptime, 'the uptime counts on by itself');

            const ada = await joinPlayer(children, build, server, 'Ada');
            await page.waitForText('#players', '1');
            await page.waitForText('#player-names', 'Ada');
            const bo = await joinPlayer(children, build, server, 'Bo');
            await page.waitForText('#players', '2');
            ada.signal('SIGINT');
            await page.waitForText('#players', '1');
            await page.waitForText('#player-names', 'Bo');

            writeFlag(env.TELLUR_UPDATE_FLAG, '1.0.1');
            await page.waitForText('#update', '1.0.1 waits for the players to leave');
            await page.evaluate("document.getElementById('start').click()");
            await page.waitForText('#session', 'started');
            assert.equal(await page.evaluate("document.getElementById('start').disabled"), true);
            assert.equal((await status(server.port)).sessionStarted, true);
            await page.screenshot(path.join(root, 'status-page.png'));

            bo.signal('SIGINT');
            assert.equal(await server.exitCode(), 76);
            await page.waitForText('#connection', 'Server unreachable (restarting?); reconnecting…');

            // The launcher would now start the prepared build on the same port; the page,
            // never reloaded, shows it.
            const next = await startServer(children, makeBuild(root, '1.0.1'), {
                args: ['--gui', '--no-browser', '--start'],
                env: { ...env, TELLUR_UPDATE_FLAG: path.join(root, 'next-update-pending') },
            });
            assert.equal(next.port, server.port);
            await page.waitForText('#version', '1.0.1');
            await page.waitForText('#players', '0');
            await page.waitForText('#session', 'started');
            await page.waitForText('#update', 'none waiting');
            await page.waitForText('#connection', 'Live: updates without reloading.');
            assert.match(await page.textOf('#uptime'), /^0:0[0-9]$/);
        } finally {
            await browser.close();
        }
    }),
);
