// What the peer benchmark's scripts share: the servers named on their command line and the
// rows of their tables.

// Each argument NAME=BASE_URL[,PATH_SUFFIX] as { name, base, suffix }; PATH_SUFFIX ("/") is what a
// server needs added to a path that does not end in it (hugo's pages live at /de/kueste/). An
// argument without a name or address makes the list empty.
export function parseServers(args) {
  const servers = args.map((arg) => {
    const at = arg.indexOf("=");
    const [base, suffix = ""] = arg.slice(at + 1).split(",");
    return { name: at > 0 ? arg.slice(0, at) : "", base, suffix };
  });
  return servers.some((s) => !s.name || !s.base) ? [] : servers;
}

// `path` at the address `server` serves it under.
export const addressOn = (server, path) => (path.endsWith("/") ? path : path + server.suffix);

// A table row: the path and server columns left-aligned, the others right-aligned in `width`.
export const tableRow = (values, width) =>
  values.map((v, i) => (i < 2 ? String(v).padEnd(i ? 8 : 14) : String(v).padStart(width))).join(" ");
