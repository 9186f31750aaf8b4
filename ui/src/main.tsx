import { StrictMode } from 'react';
import { createRoot as createReactRoot } from 'react-dom/client';
import { App } from './App';
import { createBridge, selectTransport } from './bridge/bridge';
import { RenderErrorBoundary } from './components/RenderErrorBoundary';
import { createFeatures } from './features';
import { createRoot } from './state/root';
import './styles.css';

const bridge = createBridge(selectTransport(window));
const root = createRoot({ bridge, storage: window.localStorage });
const features = createFeatures(root);

createReactRoot(document.getElementById('root')!).render(
  <StrictMode>
    <RenderErrorBoundary lockVault={() => root.invoke('lock_vault')}>
      <App root={root} features={features} />
    </RenderErrorBoundary>
  </StrictMode>,
);

// After the first render, as the start sequence expects.
requestAnimationFrame(() => void root.start());
