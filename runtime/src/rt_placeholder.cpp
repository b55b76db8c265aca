// Removed once the runtime has sources of its own.
