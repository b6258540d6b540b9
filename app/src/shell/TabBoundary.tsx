// Each tab renders inside this boundary: when something in its data breaks its drawing (a stored
// value that is not what it should be, for one), the tab shows an error card instead, and the
// title bar, the navigation and the other tabs go on working.
import { AlertTriangle, RefreshCw } from 'lucide-react';
import { Component, type ReactNode } from 'react';
import { useAppearance } from '../shared/appearance';

function TabErrorCard({ retry }: { retry(): void }) {
  const app = { ...useAppearance() };
  return (
    <div className="card tab-error" role="alert" data-tab-error>
      <div className="empty-icon"><AlertTriangle size={24} strokeWidth={1.6} /></div>
      <h3 className="section-subtitle">{app.t.tabErrorTitle}</h3>
      <p className="note">{app.t.tabErrorText}</p>
      <button type="button" className="btn btn-primary" data-action="tab-retry" onClick={retry}>
        <RefreshCw size={15} /> {app.t.tabErrorRetry}
      </button>
    </div>
  );
}

export class TabBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    console.error('A tab failed to render', error);
  }

  render(): ReactNode {
    return this.state.failed ? <TabErrorCard retry={() => this.setState({ failed: false })} /> : this.props.children;
  }
}
