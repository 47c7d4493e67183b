// The relay strip of every port, live over /api/v1/events. A click sends one command; what the
// page shows is always what the daemon read back from the port.
"use strict";

const ports = new Map();  // name -> {section, state}
let token = sessionStorage.getItem("velmora-token") || "";
let socket = null;
let retry = 1000;

function headers() {
    const h = {"Content-Type": "application/json"};
    if (token) h.Authorization = "Bearer " + token;
    return h;
}

function setConnection(text) {
    document.getElementById("connection").textContent = text;
}

function askToken(message) {
    const form = document.getElementById("token-form");
    form.hidden = false;
    document.getElementById("token-error").textContent = message || "";
    document.getElementById("token").focus();
}

async function send(method, path, body) {
    let response;
    try {
        response = await fetch(path, {method, headers: headers(), body: JSON.stringify(body || {})});
    } catch (e) {
        setConnection("The daemon cannot be reached.");
        return;
    }
    if (response.status === 401) {
        askToken("The token was not accepted.");
        return;
    }
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
        const entry = ports.get(path.split("/")[4]);
        if (entry) entry.section.querySelector(".port-error").textContent = answer.error || response.statusText;
        return;
    }
    show(answer);
}

function build(state) {
    const template = document.getElementById("port-template").content.cloneNode(true);
    const section = template.querySelector(".port");
    section.querySelector(".port-name").textContent = state.name;
    section.querySelector(".port-address").textContent = state.port !== state.name ? "(" + state.port + ")" : "";
    section.setAttribute("aria-label", "Port " + state.name);
    const channels = section.querySelector(".channels");
    for (const relay of state.relays) {
        const column = document.createElement("div");
        column.className = "channel";
        const indicator = document.createElement("span");
        indicator.className = "indicator";
        indicator.setAttribute("aria-hidden", "true");
        const button = document.createElement("button");
        button.type = "button";
        button.dataset.channel = relay.channel;
        button.addEventListener("click", () => {
            const on = ports.get(state.name).state.relays[relay.channel - 1].on;
            send("PUT", `/api/v1/ports/${state.name}/relays/${relay.channel}`, {on: !on});
        });
        const name = document.createElement("span");
        name.className = "channel-name";
        column.append(indicator, button, name);
        channels.append(column);
    }
    // The port's input lines, read-only: a small lamp and a name each.
    const inputs = section.querySelector(".inputs");
    for (const input of state.inputs || []) {
        const item = document.createElement("li");
        item.className = "input";
        const lamp = document.createElement("span");
        lamp.className = "lamp";
        lamp.setAttribute("aria-hidden", "true");
        const name = document.createElement("span");
        item.append(lamp, name);
        inputs.append(item);
    }
    inputs.hidden = !(state.inputs && state.inputs.length);
    section.querySelector(".all-on").addEventListener("click",
        () => send("PUT", `/api/v1/ports/${state.name}/byte`, {value: 255}));
    section.querySelector(".all-off").addEventListener("click",
        () => send("PUT", `/api/v1/ports/${state.name}/byte`, {value: 0}));
    document.getElementById("ports").append(section);
    return section;
}

function show(state) {
    let entry = ports.get(state.name);
    if (!entry) {
        entry = {section: build(state), state};
        ports.set(state.name, entry);
    }
    entry.state = state;
    const section = entry.section;
    const status = section.querySelector(".port-status");
    status.textContent = state.status === "online" ? "online" : state.status === "offline" ? "offline" : "";
    status.className = "port-status " + state.status;
    section.querySelector(".port-error").textContent = state.error || "";
    section.querySelectorAll(".channel").forEach((column, i) => {
        const relay = state.relays[i];
        const on = state.byte !== null && relay.on;
        column.querySelector(".indicator").classList.toggle("on", on);
        const button = column.querySelector("button");
        // As in the window: the caption names what the next click does.
        button.textContent = on ? "OFF" : "ON";
        button.setAttribute("aria-label", `Channel ${relay.channel} (${relay.name}): ${on ? "on" : "off"}`);
        button.setAttribute("aria-pressed", on ? "true" : "false");
        column.querySelector(".channel-name").textContent = relay.name;
    });
    section.querySelectorAll(".input").forEach((item, i) => {
        const input = state.inputs[i];
        const level = input.on === null ? "unknown" : input.on ? "on" : "off";
        item.querySelector(".lamp").className = "lamp " + level;
        item.querySelector("span:last-child").textContent = input.name;
        item.setAttribute("aria-label", `${input.name} (pin ${input.pin}): ${level}`);
        item.title = `Input ${input.input}, pin ${input.pin}`;
    });
}

function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    socket = new WebSocket(`${scheme}//${location.host}/api/v1/events`);
    let told = false;
    socket.onopen = () => {
        if (token) socket.send(JSON.stringify({token}));
        setConnection("Live");
        retry = 1000;
    };
    socket.onmessage = (event) => {
        told = true;
        show(JSON.parse(event.data));
    };
    socket.onclose = () => {
        setConnection("Connection lost; trying again…");
        if (!told) checkToken();
        setTimeout(connect, retry);
        retry = Math.min(retry * 2, 30000);
    };
}

// A server that wants a token says so with 401; the page then asks once and keeps it for the tab.
async function checkToken() {
    try {
        const response = await fetch("/api/v1/ports", {headers: headers()});
        if (response.status === 401) askToken(token ? "The token was not accepted." : "");
    } catch (e) { /* the daemon is away; the socket tries again */ }
}

document.getElementById("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    token = document.getElementById("token").value.trim();
    sessionStorage.setItem("velmora-token", token);
    document.getElementById("token-form").hidden = true;
    if (socket) socket.close();
});

connect();
