// Programs of the portal daemon itself, by platform ("os/arch" to {path, hash}), for a
// launcher that starts the daemon on the page's behalf. The development bootstrap starts
// the daemon on its own, so the table is empty here.
export const progInfos = {};
