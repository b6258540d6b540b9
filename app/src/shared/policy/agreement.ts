// The folder agreement step of the refresh, before auto-sync: the host takes the folders into
// their index, and every partner that keeps one is told what changed and given what it lacks.
// Auto-sync then leaves those partners alone and serves only partners that keep no index.
import type { SyncEngine } from '@engine';
import type { RefreshContext, RefreshStep } from './refresh';

export const AgreementText = {
  failure: 'The folder agreement step of the refresh failed',
} as const;

export function createAgreementStep(engine: Pick<SyncEngine, 'agreeFolders'>): RefreshStep {
  return {
    failureText: AgreementText.failure,
    async run(_listing, refresh: RefreshContext) {
      // Nothing is decided while the device settings cannot be read: they say who gets what.
      if (refresh.paused) return;
      await engine.agreeFolders();
    },
  };
}
