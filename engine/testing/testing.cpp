// Test support shared by the engine's tests and commands.
