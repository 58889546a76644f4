import type { OrbelPrograms } from '../index.js';

/** Programs of the portal daemon itself, by platform. */
export const progInfos: OrbelPrograms;
