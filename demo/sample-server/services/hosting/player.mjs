// A player for the sample server: it stays connected to /events until Ctrl+C, or until
// --for SECONDS have passed.
// Usage: node player.mjs [--name NAME] [--for SECONDS] [--port PORT | --state FOLDER]
// Without --port it reads the port that the server keeps in its state folder (--state, else
// TELLUR_STATE, else the server's default folder).
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { defaultStateFolder, portFileName } from './state_folder.mjs';

function fail(message) {
    console.error(`player: ${message}`);
    process.exit(1);
}

let options;
try {
    ({ values: options } = parseArgs({
        options: {
            name: { type: 'string' },
            for: { type: 'string' },
            port: { type: 'string' },
            state: { type: 'string' },
        },
    }));
} catch (error) {
    fail(`${error.message}\nusage: node player.mjs [--name NAME] [--for SECONDS] [--port PORT | --state FOLDER]`);
}

function serverPort() {
    if (options.port !== undefined) return options.port;
    const folder = options.state || process.env.TELLUR_STATE || defaultStateFolder();
    const file = path.join(folder, portFileName);
    try {
        return readFileSync(file, 'utf8').trim();
    } catch (error) {
        fail(`cannot read the server's port from ${file}: ${error.message}`);
    }
}

const port = serverPort();
if (!/^[0-9]+$/.test(port) || Number(port) < 1 || Number(port) > 65535) fail(`not a port: ${port}`);
let seconds = null;
if (options.for !== undefined) {
    seconds = Number(options.for);
    if (!Number.isFinite(seconds) || seconds < 0) fail(`not a number of seconds: ${options.for}`);
}

const query = options.name ? `?name=${encodeURIComponent(options.name)}` : '';
const address = `http://127.0.0.1:${port}/events${query}`;
let leaving = false;

const request = http.get(address, (response) => {
    if (response.statusCode !== 200) fail(`the server answered ${response.statusCode} at ${address}`);
    response.setEncoding('utf8');
    let buffered = '';
    response.on('data', (chunk) => {
        buffered += chunk;
        let end;
        while ((end = buffered.indexOf('\n\n')) >= 0) {
            const message = buffered.slice(0, end);
            buffered = buffered.slice(end + 2);
            const event = /^event: (.*)$/m.exec(message)?.[1];
            const data = /^data: (.*)$/m.exec(message)?.[1];
            if (event === 'welcome') {
                const welcome = JSON.parse(data);
                console.log(`Joined Tellur Server ${welcome.version} as ${welcome.name}.`);
            }
        }
    });
    response.on('close', () => {
        if (leaving) return;
        fail('the server closed the connection');
    });
});
request.on('error', (error) => {
    if (leaving) return;
    fail(`cannot reach the server at ${address}: ${error.message}`);
});

function leave() {
    leaving = true;
    request.destroy();
    console.log('Left the server.');
    process.exit(0);
}

process.on('SIGINT', leave);
process.on('SIGTERM', leave);
if (seconds !== null) setTimeout(leave, seconds * 1000);
