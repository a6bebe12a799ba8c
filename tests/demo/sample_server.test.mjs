// The sample hosted server as the launcher relies on it: "quit", the restart exit codes, players
// that hold an update back, the status page's connection, the state folder and its port file.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import {
    inTemporaryFolder,
    joinPlayer,
    makeBuild,
    request,
    sleep,
    startPlayer,
    startServer,
    status,
    watchStatus,
    writeFlag,
} from './sample_server_support.mjs';

function environment(root) {
    return { TELLUR_STATE: path.join(root, 'state'), TELLUR_UPDATE_FLAG: path.join(root, 'update-pending') };
}

test('how the server ends', { timeout: 60000 }, async (t) => {
    const cases = [
        { name: 'quit on standard input', args: [], act: async (server) => server.process.stdin.write('quit\n'), code: 0 },
        { name: 'quit with spaces around it', args: [], act: async (server) => server.process.stdin.write('  quit \n'), code: 0 },
        { name: 'an update without a started session', args: [], flag: '1.0.1', code: 75 },
        { name: 'an update with --start', args: ['--start'], flag: '1.0.1', code: 76 },
        {
            name: 'an update after the Start button',
            args: [],
            act: async (server) => assert.equal((await request(server.port, 'POST', '/start')).status, 204),
            flag: '1.0.1',
            code: 76,
        },
    ];
    for (const { name, args, act, flag, code } of cases) {
        await t.test(name, () =>
            inTemporaryFolder(t, async (root, children) => {
                const build = makeBuild(root, '1.0.0');
                const server = await startServer(children, build, { args: ['--gui', '--no-browser', ...args], env: environment(root) });
                if (act) await act(server);
                if (flag) writeFlag(environment(root).TELLUR_UPDATE_FLAG, flag);
                assert.equal(await server.exitCode(), code);
                if (flag) assert.ok(server.lines.some((line) => line.includes(`Update ${flag} is ready`)));
            }),
        );
    }

    await t.test('other lines and the end of standard input keep it running', () =>
        inTemporaryFolder(t, async (root, children) => {
            const server = await startServer(children, makeBuild(root, '1.0.0'), { env: environment(root) });
            server.process.stdin.write('quitting\nQUIT\nhelp\n');
            server.process.stdin.end();
            await sleep(600);
            assert.ok(server.running());
            assert.equal((await status(server.port)).version, '1.0.0');
        }),
    );

    await t.test('a flag that is already there at start', () =>
        inTemporaryFolder(t, async (root, children) => {
            writeFlag(environment(root).TELLUR_UPDATE_FLAG, '2.0.0');
            const server = await startServer(children, makeBuild(root, '1.0.0'), { env: environment(root) }).catch(
                (error) => error,
            );
            // It may end before it has printed its address; either way it ends with 75.
            if (server instanceof Error) assert.match(server.message, /server ended with 75/);
            else assert.equal(await server.exitCode(), 75);
        }),
    );
});

test('an update waits until every player has left', { timeout: 60000 }, (t) =>
    inTemporaryFolder(t, async (root, children) => {
        const build = makeBuild(root, '1.0.0');
        const server = await startServer(children, build, { args: ['--gui', '--no-browser', '--start'], env: environment(root) });
        const ada = await joinPlayer(children, build, server, 'Ada');
        const bo = await joinPlayer(children, build, server, 'Bo');
        writeFlag(environment(root).TELLUR_UPDATE_FLAG, '1.0.1');
        await server.waitForLine(/Update 1\.0\.1 waits for 2 players to leave\./);
        assert.equal((await status(server.port)).updateWaiting, '1.0.1');

        ada.signal('SIGINT');
        assert.equal(await ada.exitCode(), 0);
        await server.waitForLine(/Player Ada left \(1 player connected\)\./);
        await sleep(800);
        assert.ok(server.running(), 'one player is still connected');
        assert.equal(server.count(/waits for/), 1, 'the wait is announced once');

        // A newer build prepared meanwhile replaces the flag's content; it is announced once too.
        writeFlag(environment(root).TELLUR_UPDATE_FLAG, '1.0.2');
        await server.waitForLine(/Update 1\.0\.2 waits for 1 player to leave\./);
        await sleep(600);
        assert.equal(server.count(/waits for/), 2);
        assert.equal((await status(server.port)).updateWaiting, '1.0.2');

        bo.signal('SIGINT');
        assert.equal(await server.exitCode(), 76);
        assert.equal(await bo.exitCode(), 0);
    }),
);

test('players are counted as they join and leave; the status page is not a player', { timeout: 60000 }, (t) =>
    inTemporaryFolder(t, async (root, children) => {
        const build = makeBuild(root, '1.0.0');
        const server = await startServer(children, build, { env: environment(root) });
        const page = watchStatus(server.port);
        await page.ready;
        const second = watchStatus(server.port);
        await second.ready;
        assert.equal((await status(server.port)).players, 0);

        const ada = await joinPlayer(children, build, server, 'Ada');
        const bo = await joinPlayer(children, build, server, 'Bo');
        await page.waitFor((event) => event.players === 2);
        assert.deepEqual((await status(server.port)).playerNames, ['Ada', 'Bo']);

        ada.signal('SIGTERM');
        await page.waitFor((event) => event.players === 1 && event.playerNames[0] === 'Bo');
        bo.signal('SIGINT');
        await page.waitFor((event) => event.players === 0 && event.playerNames.length === 0);
        assert.deepEqual(
            page.events.map((event) => event.players),
            [0, 1, 2, 1, 0],
        );

        // With only page connections open, an update installs at once.
        writeFlag(environment(root).TELLUR_UPDATE_FLAG, '1.0.1');
        assert.equal(await server.exitCode(), 75);
        page.close();
        second.close();
    }),
);

test('a player leaves by itself after --for, and fails plainly without a server', { timeout: 60000 }, async (t) => {
    await t.test('--for', () =>
        inTemporaryFolder(t, async (root, children) => {
            const build = makeBuild(root, '1.0.0');
            const server = await startServer(children, build, { env: environment(root) });
            const player = await startPlayer(children, build, ['--state', environment(root).TELLUR_STATE, '--name', 'Cy', '--for', '1']);
            await server.waitForLine(/Player Cy joined \(1 player connected\)\./);
            assert.equal(await player.exitCode(), 0);
            await server.waitForLine(/Player Cy left \(0 players connected\)\./);
            assert.deepEqual(player.lines.filter(Boolean), ['Joined Tellur Server 1.0.0 as Cy.', 'Left the server.']);
        }),
    );

    await t.test('the server quits while a player is connected', () =>
        inTemporaryFolder(t, async (root, children) => {
            const build = makeBuild(root, '1.0.0');
            const server = await startServer(children, build, { env: environment(root) });
            const player = await joinPlayer(children, build, server, 'Di');
            server.process.stdin.write('quit\n');
            assert.equal(await server.exitCode(), 0);
            assert.equal(await player.exitCode(), 1);
            assert.ok(player.lines.includes('player: the server closed the connection'));
        }),
    );

    const refusals = [
        { name: 'nothing listens', args: (port) => ['--port', String(port)], message: /player: cannot reach the server at http:\/\/127\.0\.0\.1:[0-9]+\/events: connect ECONNREFUSED/ },
        { name: 'no port file', args: (_, root) => ['--state', path.join(root, 'nowhere')], message: /player: cannot read the server's port from .*nowhere\/status-port/ },
        { name: 'not a port', args: () => ['--port', '70000'], message: /player: not a port: 70000/ },
        { name: 'not a duration', args: () => ['--port', '1', '--for', 'soon'], message: /player: not a number of seconds: soon/ },
    ];
    for (const { name, args, message } of refusals) {
        await t.test(name, () =>
            inTemporaryFolder(t, async (root, children) => {
                const build = makeBuild(root, '1.0.0');
                const closedPort = await new Promise((resolve) => {
                    const probe = net.createServer().listen(0, '127.0.0.1', () => {
                        const { port } = probe.address();
                        probe.close(() => resolve(port));
                    });
                });
                const player = await startPlayer(children, build, args(closedPort, root));
                assert.equal(await player.exitCode(), 1);
                assert.ok(player.lines.some((line) => message.test(line)), player.lines.join('\n'));
            }),
        );
    }
});

test('the state folder keeps the port', { timeout: 60000 }, async (t) => {
    await t.test('a free port the first time, the same one after a restart', () =>
        inTemporaryFolder(t, async (root, children) => {
            const state = path.join(root, 'deep', 'state');
            const env = { ...environment(root), TELLUR_STATE: state };
            const build = makeBuild(root, '1.0.0');
            const first = await startServer(children, build, { env });
            const portFile = path.join(state, 'status-port');
            assert.equal(readFileSync(portFile, 'utf8'), String(first.port));
            assert.ok(first.lines.includes(`[Sample server 1.0.0] Status page: http://127.0.0.1:${first.port}/`));
            assert.ok(first.lines.includes(`[Sample server 1.0.0] state folder: ${state}`));
            first.process.stdin.write('quit\n');
            assert.equal(await first.exitCode(), 0);

            const second = await startServer(children, makeBuild(root, '1.0.1'), { env });
            assert.equal(second.port, first.port);
            assert.equal((await status(second.port)).version, '1.0.1');
        }),
    );

    const unusable = [
        { name: 'a port someone else holds', content: async (holder) => String(holder.address().port) },
        { name: 'no number', content: async () => 'port' },
        { name: 'out of range', content: async () => '99999' },
    ];
    for (const { name, content } of unusable) {
        await t.test(name, () =>
            inTemporaryFolder(t, async (root, children) => {
                const holder = net.createServer();
                await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
                try {
                    const env = environment(root);
                    mkdirSync(env.TELLUR_STATE, { recursive: true });
                    const saved = await content(holder);
                    writeFileSync(path.join(env.TELLUR_STATE, 'status-port'), saved);
                    const server = await startServer(children, makeBuild(root, '1.0.0'), { env });
                    assert.notEqual(String(server.port), saved);
                    assert.notEqual(server.port, holder.address().port);
                    assert.equal(readFileSync(path.join(env.TELLUR_STATE, 'status-port'), 'utf8'), String(server.port));
                } finally {
                    holder.close();
                }
            }),
        );
    }
});

// Listening sockets from /proc/net/tcp and tcp6: local address and port, state 0A (listen).
function listeners(port) {
    const found = [];
    for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
        if (!existsSync(table)) continue;
        for (const row of readFileSync(table, 'utf8').split('\n').slice(1)) {
            const fields = row.trim().split(/\s+/);
            if (fields.length < 4 || fields[3] !== '0A') continue;
            const [address, hexPort] = fields[1].split(':');
            if (parseInt(hexPort, 16) === port) found.push(address);
        }
    }
    return found;
}

test('the server listens on 127.0.0.1 only, and serves the page only with --gui', { timeout: 60000 }, async (t) => {
    await t.test('--gui', () =>
        inTemporaryFolder(t, async (root, children) => {
            const server = await startServer(children, makeBuild(root, '1.0.0'), { env: environment(root) });
            assert.deepEqual(listeners(server.port), ['0100007F']);
            const page = await request(server.port, 'GET', '/');
            assert.equal(page.status, 200);
            assert.match(page.body, /<title>Tellur Server<\/title>/);
            assert.equal((await request(server.port, 'GET', '/start')).status, 404);
            assert.equal((await request(server.port, 'GET', '/secret')).status, 404);
        }),
    );
    await t.test('without --gui', () =>
        inTemporaryFolder(t, async (root, children) => {
            const build = makeBuild(root, '1.0.0');
            const server = await startServer(children, build, { args: [], env: environment(root) });
            assert.equal((await request(server.port, 'GET', '/')).status, 404);
            assert.ok(!server.lines.some((line) => line.includes('Status page')));
            await joinPlayer(children, build, server, 'Ada');
            assert.equal((await status(server.port)).players, 1);
        }),
    );
});

test('only the page itself may use the server: Host and Origin', { timeout: 60000 }, (t) =>
    inTemporaryFolder(t, async (root, children) => {
        const server = await startServer(children, makeBuild(root, '1.0.0'), { args: ['--gui', '--no-browser'], env: environment(root) });
        const own = `127.0.0.1:${server.port}`;
        const cases = [
            { method: 'GET', route: '/status', headers: {}, status: 200 },
            { method: 'GET', route: '/', headers: { Host: `localhost:${server.port}` }, status: 200 },
            { method: 'GET', route: '/status', headers: { Host: `LocalHost:${server.port}` }, status: 200 },
            { method: 'GET', route: '/status', headers: { Host: `attacker.example:${server.port}` }, status: 403 },
            { method: 'GET', route: '/', headers: { Host: 'attacker.example' }, status: 403 },
            { method: 'GET', route: '/status', headers: { Host: '127.0.0.1' }, status: 403 },
            { method: 'GET', route: '/status', headers: { Host: `127.0.0.1:${server.port + 1}` }, status: 403 },
            { method: 'GET', route: '/status/events', headers: { Host: `rebound.example:${server.port}` }, status: 403 },
            { method: 'GET', route: '/events?name=Eve', headers: { Host: `rebound.example:${server.port}` }, status: 403 },
            { method: 'POST', route: '/start', headers: { Host: `rebound.example:${server.port}` }, status: 403 },
            { method: 'POST', route: '/start', headers: { Origin: 'http://attacker.example' }, status: 403 },
            { method: 'POST', route: '/start', headers: { Origin: 'null' }, status: 403 },
            { method: 'POST', route: '/start', headers: { Origin: `http://localhost:${server.port}` }, status: 403 },
            { method: 'POST', route: '/start', headers: { Origin: `https://${own}` }, status: 403 },
            { method: 'POST', route: '/start', headers: { Origin: `http://127.0.0.1:${server.port + 1}` }, status: 403 },
        ];
        for (const { method, route, headers, status: expected } of cases) {
            const answer = await request(server.port, method, route, headers);
            assert.equal(answer.status, expected, `${method} ${route} ${JSON.stringify(headers)}`);
        }
        assert.equal((await status(server.port)).sessionStarted, false);
        assert.equal((await status(server.port)).players, 0);
        assert.ok(!server.lines.some((line) => line.includes('Player Eve')));

        // The page's own POST carries its own origin, under either name.
        const fromLocalhost = { Host: `localhost:${server.port}`, Origin: `http://localhost:${server.port}` };
        assert.equal((await request(server.port, 'POST', '/start', fromLocalhost)).status, 204);
        assert.equal((await status(server.port)).sessionStarted, true);
        assert.equal((await request(server.port, 'POST', '/start', { Origin: `http://${own}` })).status, 204);
        assert.equal((await request(server.port, 'POST', '/start')).status, 204);
    }),
);

test('the page opens in the desktop browser only on a desktop', { timeout: 60000 }, async (t) => {
    const cases = [
        { name: 'X11', env: { DISPLAY: ':0' }, opened: true },
        { name: 'Wayland', env: { WAYLAND_DISPLAY: 'wayland-0' }, opened: true },
        { name: 'no desktop', env: {}, opened: false },
        { name: '--no-browser on a desktop', env: { DISPLAY: ':0' }, args: ['--no-browser'], opened: false },
        { name: 'a desktop without an opener', env: { DISPLAY: ':0' }, opener: false, opened: false },
    ];
    for (const { name, env, args = [], opener = true, opened } of cases) {
        await t.test(name, () =>
            inTemporaryFolder(t, async (root, children) => {
                // A stand-in xdg-open on PATH that records what it was asked to open.
                const bin = path.join(root, 'bin');
                const record = path.join(root, 'opened');
                mkdirSync(bin);
                if (opener) {
                    writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$*" > '${record}.tmp' && /bin/mv '${record}.tmp' '${record}'\n`);
                    chmodSync(path.join(bin, 'xdg-open'), 0o755);
                }
                const server = await startServer(children, makeBuild(root, '1.0.0'), {
                    args: ['--gui', ...args],
                    env: { ...environment(root), PATH: bin, ...env },
                });
                if (opened) {
                    for (let tries = 0; tries < 100 && !existsSync(record); tries++) await sleep(100);
                    assert.equal(readFileSync(record, 'utf8'), `http://127.0.0.1:${server.port}/`);
                } else {
                    await sleep(500);
                    assert.ok(!existsSync(record));
                }
                assert.ok(server.running());
                if (!opener) await server.waitForLine(/Could not open a browser \(spawn xdg-open ENOENT\); open http:/);
            }),
        );
    }
});
