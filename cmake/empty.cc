// Keeps a target valid while its directory has no sources yet.
