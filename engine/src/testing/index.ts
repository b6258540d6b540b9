// The engine's stand-ins for tests, the second entry point ("@engine/testing"): only test files import it.
export * from './fakes';
